-- The number of alert instances, kept as they are written: the alert list answers
-- its unfiltered total from here instead of counting a table that grows to millions
-- of rows on every page. One statement-level trigger per kind of change keeps it,
-- with the rows the statement changed (cascaded deletions of a rule's alerts
-- included); a truncation sets it to zero.
CREATE TABLE alert_instance_total (
    only_row BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (only_row),
    n        BIGINT NOT NULL
);
INSERT INTO alert_instance_total (n) SELECT count(*) FROM alert_instance;

CREATE FUNCTION alert_instance_total_added() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE alert_instance_total SET n = n + (SELECT count(*) FROM new_rows);
    RETURN NULL;
END
$$;

CREATE FUNCTION alert_instance_total_removed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE alert_instance_total SET n = n - (SELECT count(*) FROM old_rows);
    RETURN NULL;
END
$$;

CREATE FUNCTION alert_instance_total_emptied() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE alert_instance_total SET n = 0;
    RETURN NULL;
END
$$;

CREATE TRIGGER trg_alert_instance_total_insert
    AFTER INSERT ON alert_instance REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION alert_instance_total_added();
CREATE TRIGGER trg_alert_instance_total_delete
    AFTER DELETE ON alert_instance REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION alert_instance_total_removed();
CREATE TRIGGER trg_alert_instance_total_truncate
    AFTER TRUNCATE ON alert_instance
    FOR EACH STATEMENT EXECUTE FUNCTION alert_instance_total_emptied();
