SET statement_timeout = 0;
SELECT pg_catalog.set_config('search_path', '', false);
CREATE TABLE public.t (id integer, "Name" text);
COPY public.t (id, "Name") FROM stdin;
1	BEGIN
\.
