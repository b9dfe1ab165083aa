-- Every line an uploader reads is accounted for: it becomes a row, a refused
-- line (with its reason and its first 4 KB), a conflict (a record_id held
-- with other content), or another station's line it skipped; the counts are
-- kept per station and record. A record_id is held once per table, across
-- every month partition. The server alone sets uploaded. A month partition
-- is made only for a time inside the years 2000 to 2199, named by the UTC
-- month its bounds cover.

-- The line's SHA-256, as the uploader sends it: what tells a record read
-- again from another record with the same record_id.
ALTER TABLE cards ADD COLUMN line_sha256 bytea;
ALTER TABLE runs ADD COLUMN line_sha256 bytea;
ALTER TABLE audit ADD COLUMN line_sha256 bytea;

-- Stations insert every column but uploaded, which the server sets.
REVOKE INSERT ON cards, runs, audit FROM j45x_station;
GRANT INSERT (record_id, run_id, schema_version, station_id, line, slot, serial, controller, location, vendor_id,
              device_id, link_gen, flash_part, flash_id, image_name, image_size, image_sha256, image_approval,
              release_name, release_version, release_manifest_sha256, mode, pass, code, code_text, attempts,
              started, ended, host, version, operator, steps, options, line_sha256)
    ON cards TO j45x_station;
GRANT INSERT (record_id, run_id, schema_version, station_id, line, host, operator, version, mode, controllers,
              pass, exit_code, image_approval, release_name, release_version, release_manifest_sha256, started,
              ended, line_sha256)
    ON runs TO j45x_station;
GRANT INSERT (record_id, station_id, time, event, operator, host, program, details, line_sha256)
    ON audit TO j45x_station;

-- Each record_id a table holds, whoever holds it. Kept by the tables' own
-- triggers: a second row of a record_id fails its statement, whoever sends
-- it and however.
CREATE TABLE record_ids (
    tab          text        NOT NULL,
    record_id    uuid        NOT NULL,
    station_id   text        NOT NULL,
    line_sha256  bytea,
    PRIMARY KEY (tab, record_id)
);

-- The rows of before line SHA-256s, taken as held by their first line read again.
CREATE INDEX record_ids_without_sha ON record_ids (station_id) WHERE line_sha256 IS NULL;

-- Lines whose record_id was already held with other content: never a second
-- row. Both versions' SHA-256 (the held one's is null for a row that came
-- without one) and the first 4 KB of the line that came second.
CREATE TABLE conflicts (
    tab               text        NOT NULL,
    record_id         uuid        NOT NULL,
    station_id        text        NOT NULL,
    record_file       text        NOT NULL,
    byte_offset       bigint      NOT NULL,
    line_sha256       bytea       NOT NULL,
    line_bytes        bigint      NOT NULL,
    head              bytea       NOT NULL,
    held_station_id   text        NOT NULL,
    held_line_sha256  bytea,
    found             timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (tab, record_id, station_id, line_sha256)
);

-- Lines that did not become rows: not JSON, not a record, nested too deep,
-- a schema that is not a known integer, a time outside the partitions'
-- years, or refused by the server.
CREATE TABLE refused_lines (
    station_id   text        NOT NULL,
    record_file  text        NOT NULL,
    byte_offset  bigint      NOT NULL,
    line_sha256  bytea       NOT NULL,
    line_bytes   bigint      NOT NULL,
    reason       text        NOT NULL,
    head         bytea       NOT NULL,  -- the line's first 4 KB
    refused      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station_id, record_file, byte_offset, line_sha256)
);
CREATE INDEX refused_lines_refused ON refused_lines (refused);

-- What each reading of a station's record came to. A reading is one pass
-- over one record from its beginning (a record read again after it was
-- replaced is a new reading); counted_to is where its counts end, so that a
-- batch sent again after a kill is counted once. In every row
-- lines_read = rows + refused + skipped; conflicts are part of refused,
-- newer (rows of a schema newer than the uploader's) part of rows.
CREATE TABLE upload_counts (
    station_id   text        NOT NULL,
    record_file  text        NOT NULL,
    reading      uuid        NOT NULL,
    counted_to   bigint      NOT NULL,
    lines_read   bigint      NOT NULL,
    rows         bigint      NOT NULL,
    refused      bigint      NOT NULL,
    skipped      bigint      NOT NULL,
    conflicts    bigint      NOT NULL,
    newer        bigint      NOT NULL,
    updated      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station_id, record_file, reading),
    CHECK (lines_read = rows + refused + skipped AND conflicts <= refused AND newer <= rows)
);

GRANT INSERT (station_id, record_file, byte_offset, line_sha256, line_bytes, reason, head)
    ON refused_lines TO j45x_station;
ALTER TABLE refused_lines ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_adds_own ON refused_lines FOR INSERT TO j45x_station
    WITH CHECK (station_id = current_user);
CREATE POLICY reader_sees_all ON refused_lines FOR SELECT TO j45x_reader USING (true);
GRANT SELECT ON refused_lines, conflicts, upload_counts TO j45x_reader;

-- Rows already held when this migration runs: the first of each record_id
-- holds it, any other is a conflict.
INSERT INTO record_ids
SELECT DISTINCT ON (tab, record_id) tab, record_id, station_id, NULL::bytea
  FROM (SELECT 'cards' AS tab, record_id, station_id, uploaded, ended FROM cards
        UNION ALL SELECT 'runs', record_id, station_id, uploaded, ended FROM runs
        UNION ALL SELECT 'audit', record_id, station_id, uploaded, time FROM audit) r
 ORDER BY tab, record_id, uploaded, ended;
INSERT INTO conflicts (tab, record_id, station_id, record_file, byte_offset, line_sha256, line_bytes, head,
                       held_station_id, held_line_sha256)
SELECT 'cards', c.record_id, c.station_id, '', -1, sha256(convert_to(to_jsonb(c)::text, 'UTF8')), 0, ''::bytea,
       h.station_id, NULL
  FROM (SELECT *, row_number() OVER (PARTITION BY record_id ORDER BY uploaded, ended) AS n FROM cards) c
  JOIN record_ids h ON h.tab = 'cards' AND h.record_id = c.record_id
 WHERE c.n > 1
ON CONFLICT DO NOTHING;

-- The triggers run with their owner's rights: a station has no rights on
-- record_ids.
CREATE FUNCTION line_hold_record_ids() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
    INSERT INTO record_ids (tab, record_id, station_id, line_sha256)
    SELECT TG_TABLE_NAME, record_id, station_id, line_sha256 FROM new_rows;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION line_hold_record_ids() FROM PUBLIC;
CREATE TRIGGER cards_hold_record_ids AFTER INSERT ON cards
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION line_hold_record_ids();
CREATE TRIGGER runs_hold_record_ids AFTER INSERT ON runs
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION line_hold_record_ids();
CREATE TRIGGER audit_hold_record_ids AFTER INSERT ON audit
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION line_hold_record_ids();

-- What each of a batch's lines is to the database, in the order given:
-- 'new' (no row holds its record_id), 'held' (the caller's own row of the
-- same bytes holds it: a line read again) or 'conflict'. A record_id twice
-- in the batch is new the first time. A row of the caller's from before
-- rows carried their line's SHA-256 is taken as the line read again, and
-- from then on holds that SHA-256. Tells the caller nothing of other
-- stations' rows but that they hold an id.
CREATE FUNCTION j45x_classify_lines(tabs text[], ids uuid[], shas bytea[])
RETURNS TABLE (pos bigint, outcome text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
    IF EXISTS (SELECT FROM record_ids WHERE line_sha256 IS NULL AND station_id = session_user) THEN
        UPDATE record_ids h SET line_sha256 = u.sha
          FROM (SELECT DISTINCT ON (t, id) t, id, sha FROM unnest(tabs, ids, shas) WITH ORDINALITY AS x(t, id, sha, n)
                 ORDER BY t, id, n) u
         WHERE h.tab = u.t AND h.record_id = u.id AND h.station_id = session_user AND h.line_sha256 IS NULL;
    END IF;
    RETURN QUERY
    SELECT l.pos,
           CASE WHEN h.record_id IS NULL AND l.first_pos = l.pos THEN 'new'
                WHEN h.record_id IS NULL AND l.first_sha = l.sha THEN 'held'
                WHEN h.station_id = session_user AND h.line_sha256 = l.sha THEN 'held'
                ELSE 'conflict' END
      FROM (SELECT u.tab, u.id, u.sha, u.pos,
                   first_value(u.pos) OVER w AS first_pos, first_value(u.sha) OVER w AS first_sha
              FROM unnest(tabs, ids, shas) WITH ORDINALITY AS u(tab, id, sha, pos)
            WINDOW w AS (PARTITION BY u.tab, u.id ORDER BY u.pos)) l
      LEFT JOIN record_ids h ON h.tab = l.tab AND h.record_id = l.id
     ORDER BY l.pos;
END
$$;

-- A conflicting line of the caller's, beside the version that holds its id.
CREATE FUNCTION j45x_add_conflict(tab text, id uuid, sha bytea, record_file text, byte_offset bigint,
                                  line_bytes bigint, head bytea) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
    INSERT INTO conflicts (tab, record_id, station_id, record_file, byte_offset, line_sha256, line_bytes, head,
                           held_station_id, held_line_sha256)
    SELECT tab, id, session_user, record_file, byte_offset, sha, line_bytes, substring(head FROM 1 FOR 4096),
           COALESCE(h.station_id, session_user), h.line_sha256
      FROM (SELECT 1) one LEFT JOIN record_ids h ON h.tab = j45x_add_conflict.tab AND h.record_id = id
    ON CONFLICT DO NOTHING
$$;

-- Adds a batch's counts to the caller's reading, once: only when the batch
-- starts at or after where the reading's counts end. Returns where they end.
CREATE FUNCTION j45x_count_lines(record_file text, reading uuid, from_offset bigint, to_offset bigint,
                                 lines_read bigint, rows bigint, refused bigint, skipped bigint,
                                 conflicts bigint, newer bigint) RETURNS bigint
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
    INSERT INTO upload_counts AS c (station_id, record_file, reading, counted_to, lines_read, rows, refused,
                                    skipped, conflicts, newer)
    VALUES (session_user, record_file, reading, to_offset, lines_read, rows, refused, skipped, conflicts, newer)
    ON CONFLICT (station_id, record_file, reading) DO UPDATE
       SET counted_to = EXCLUDED.counted_to, lines_read = c.lines_read + EXCLUDED.lines_read,
           rows = c.rows + EXCLUDED.rows, refused = c.refused + EXCLUDED.refused,
           skipped = c.skipped + EXCLUDED.skipped, conflicts = c.conflicts + EXCLUDED.conflicts,
           newer = c.newer + EXCLUDED.newer, updated = now()
     WHERE c.counted_to <= from_offset;
    SELECT counted_to FROM upload_counts
     WHERE station_id = session_user AND record_file = j45x_count_lines.record_file AND reading = j45x_count_lines.reading
$$;

-- Where the counts of the caller's reading end (0: none yet).
CREATE FUNCTION j45x_counted_to(record_file text, reading uuid) RETURNS bigint
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
    SELECT COALESCE(max(counted_to), 0) FROM upload_counts
     WHERE station_id = session_user AND record_file = j45x_counted_to.record_file AND reading = j45x_counted_to.reading
$$;

REVOKE ALL ON FUNCTION j45x_classify_lines(text[], uuid[], bytea[]) FROM PUBLIC;
REVOKE ALL ON FUNCTION j45x_add_conflict(text, uuid, bytea, text, bigint, bigint, bytea) FROM PUBLIC;
REVOKE ALL ON FUNCTION j45x_count_lines(text, uuid, bigint, bigint, bigint, bigint, bigint, bigint, bigint, bigint)
    FROM PUBLIC;
REVOKE ALL ON FUNCTION j45x_counted_to(text, uuid) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION j45x_classify_lines(text[], uuid[], bytea[]) TO j45x_station;
GRANT EXECUTE ON FUNCTION j45x_add_conflict(text, uuid, bytea, text, bigint, bigint, bytea) TO j45x_station;
GRANT EXECUTE ON FUNCTION j45x_count_lines(text, uuid, bigint, bigint, bigint, bigint, bigint, bigint, bigint, bigint)
    TO j45x_station;
GRANT EXECUTE ON FUNCTION j45x_counted_to(text, uuid) TO j45x_station;

-- The month partition of cards that holds the time at, made when missing:
-- only for a time of the years 2000 to 2199 (UTC), and only as the UTC month
-- its name says. A table of that name that is not that partition is an
-- error of the database, not of the record: the upload waits for its owner.
CREATE OR REPLACE FUNCTION j45x_cards_month(at timestamptz) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, public, pg_temp
SET TimeZone = 'UTC'
AS $$
DECLARE
    first timestamptz;
    name text;
    bounds text;
    held text;
BEGIN
    IF at IS NULL OR NOT isfinite(at) OR extract(year FROM at) NOT BETWEEN 2000 AND 2199 THEN
        RAISE EXCEPTION 'no month partition for %: the line''s records lie in the years 2000 to 2199', at
            USING ERRCODE = 'datetime_field_overflow';
    END IF;
    first := date_trunc('month', at);
    name := 'cards_' || to_char(first, 'YYYY_MM');
    bounds := format('FOR VALUES FROM (%L) TO (%L)', first, first + interval '1 month');
    -- Two uploaders of a new month take turns; the second may still not see
    -- the first's table by name (the advisory lock brings no fresh catalog)
    -- and then finds it made when it tries.
    IF to_regclass('public.' || name) IS NULL THEN
        PERFORM pg_advisory_xact_lock(hashtext('j45x cards partitions'));
        BEGIN
            EXECUTE format('CREATE TABLE public.%I PARTITION OF public.cards %s', name, bounds);
        EXCEPTION WHEN duplicate_table THEN
            NULL;
        END;
    END IF;
    SELECT pg_get_expr(c.relpartbound, c.oid) INTO held
      FROM pg_class c JOIN pg_inherits i ON i.inhrelid = c.oid
     WHERE c.oid = to_regclass('public.' || name) AND i.inhparent = 'public.cards'::regclass;
    IF held IS DISTINCT FROM bounds THEN
        RAISE EXCEPTION 'the table % is not the partition of cards %', name, bounds;
    END IF;
    RETURN name;
END
$$;
