\restrict abc123
CREATE FUNCTION f() RETURNS void LANGUAGE plpgsql AS $fn$ BEGIN END; $fn$;
\unrestrict abc123
