-- A statement's record_ids go into record_ids in the order of their key:
-- each leaf page of its index is then written once per statement instead
-- of once per row that falls in it, which matters most when the index no
-- longer fits the server's buffers. The same rows, the same rule: a second
-- row of a record_id still fails its statement.
CREATE OR REPLACE FUNCTION line_hold_record_ids() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
    INSERT INTO record_ids (tab, record_id, station_id, line_sha256)
    SELECT TG_TABLE_NAME, record_id, station_id, line_sha256 FROM new_rows ORDER BY record_id;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION line_hold_record_ids() FROM PUBLIC;
