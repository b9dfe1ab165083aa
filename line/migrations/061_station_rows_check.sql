-- A station's uploader sends its rows with COPY straight into runs, cards and
-- audit, which the server refuses to a role under row-level security. The
-- rule the policies kept (a station adds only rows that carry its own name)
-- is kept instead by a check of each statement's new rows, before the
-- statement ends: one row of another name and the whole statement fails,
-- however it was sent. The tables' owner (whoever runs init-db) is, as
-- before, not bound. Readers' SELECT and the stations' lack of it are the
-- grants' (002, 040), as they were.

-- Not SECURITY DEFINER: current_user is the role whose statement it is.
CREATE FUNCTION line_rows_of_caller() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
    IF pg_has_role(current_user, (SELECT relowner FROM pg_class WHERE oid = TG_RELID), 'USAGE') THEN
        RETURN NULL;
    END IF;
    IF EXISTS (SELECT FROM new_rows WHERE station_id IS DISTINCT FROM current_user) THEN
        RAISE EXCEPTION 'station % may add only rows of its own station_id to %', current_user, TG_TABLE_NAME
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN NULL;
END
$$;

-- The first of each table's statement triggers (they fire in the order of
-- their names): a refused statement does no other trigger's work.
CREATE TRIGGER a_rows_of_caller AFTER INSERT ON cards
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION line_rows_of_caller();
CREATE TRIGGER a_rows_of_caller AFTER INSERT ON runs
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION line_rows_of_caller();
CREATE TRIGGER a_rows_of_caller AFTER INSERT ON audit
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION line_rows_of_caller();

ALTER TABLE cards DISABLE ROW LEVEL SECURITY;
ALTER TABLE runs DISABLE ROW LEVEL SECURITY;
ALTER TABLE audit DISABLE ROW LEVEL SECURITY;
