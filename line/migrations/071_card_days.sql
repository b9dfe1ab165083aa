-- Daily summaries beside the hourly ones, so that a long period reads one
-- row per day in its middle and hours only at its edges; the cards per hour
-- without slot and file name, for a period's hour by hour counts; and the
-- failures by flash part and image, for the filters.
--
-- The days are UTC days: each is a whole number of the UTC hours that
-- card_hours holds, so a day's row is the sum of its hours' rows whatever
-- the dashboard's time zone. A page's local day reads the UTC days wholly
-- inside it and the hours of the rest (at most 23 at each edge; none when
-- the zone is UTC).
--
-- As with the hours, a day's row is only ever added to: the statement's
-- cards are folded into the hours and the days from the same grain. The row of
-- the current day or hour is updated by every upload: each page is left half
-- free so that its new versions stay on the page (heap-only updates).

CREATE TABLE card_days (
    day           timestamptz NOT NULL,
    station_id    text        NOT NULL,
    slot          text        NOT NULL,
    image_sha256  text        NOT NULL,
    image_name    text        NOT NULL,
    flash_part    text        NOT NULL,
    cards         bigint      NOT NULL,
    passed        bigint      NOT NULL,
    PRIMARY KEY (day, station_id, slot, image_sha256, image_name, flash_part)
) WITH (fillfactor = 50);

-- Failures by flash part and image as well (failure_hours has neither), so
-- that a filter by either reads summaries too.
CREATE TABLE failure_days (
    day           timestamptz NOT NULL,
    station_id    text        NOT NULL,
    flash_part    text        NOT NULL,
    image_sha256  text        NOT NULL,
    step          text        NOT NULL,
    code          integer     NOT NULL,
    code_text     text        NOT NULL,
    failures      bigint      NOT NULL,
    PRIMARY KEY (day, station_id, flash_part, image_sha256, step, code)
) WITH (fillfactor = 50);

CREATE TABLE failure_hour_totals (
    hour          timestamptz NOT NULL,
    station_id    text        NOT NULL,
    flash_part    text        NOT NULL,
    image_sha256  text        NOT NULL,
    step          text        NOT NULL,
    code          integer     NOT NULL,
    code_text     text        NOT NULL,
    failures      bigint      NOT NULL,
    PRIMARY KEY (hour, station_id, flash_part, image_sha256, step, code)
) WITH (fillfactor = 50);

CREATE TABLE card_first_days (
    day           timestamptz NOT NULL,
    station_id    text        NOT NULL,
    slot          text        NOT NULL,
    image_sha256  text        NOT NULL,
    flash_part    text        NOT NULL,
    cards         bigint      NOT NULL,
    first_passed  bigint      NOT NULL,
    final_passed  bigint      NOT NULL,
    PRIMARY KEY (day, station_id, slot, image_sha256, flash_part)
) WITH (fillfactor = 50);

-- The keys a filter chooses by and nothing else: a few rows an hour where
-- card_hours has one for every slot and file name too.
CREATE TABLE card_hour_totals (
    hour          timestamptz NOT NULL,
    station_id    text        NOT NULL,
    flash_part    text        NOT NULL,
    image_sha256  text        NOT NULL,
    cards         bigint      NOT NULL,
    passed        bigint      NOT NULL,
    PRIMARY KEY (hour, station_id, flash_part, image_sha256)
) WITH (fillfactor = 50);

CREATE OR REPLACE FUNCTION line_cards_summarise() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    WITH grain AS MATERIALIZED (
        SELECT date_trunc('hour', ended, 'UTC') AS hour, station_id, COALESCE(slot, '') AS slot,
               COALESCE(image_sha256, '') AS image_sha256, COALESCE(image_name, '') AS image_name,
               COALESCE(flash_part, '') AS flash_part, pass,
               CASE WHEN NOT pass THEN COALESCE(line_failed_step(steps), '') END AS step, code,
               max(code_text) AS code_text, count(*) AS n, max(ended) AS last_ended
          FROM new_cards
         GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9
    ), hours AS MATERIALIZED (
        SELECT hour, station_id, slot, image_sha256, image_name, flash_part, sum(n) AS cards,
               COALESCE(sum(n) FILTER (WHERE pass), 0) AS passed
          FROM grain GROUP BY 1, 2, 3, 4, 5, 6
    ), card_hours_added AS (
        INSERT INTO card_hours AS h
        SELECT * FROM hours ORDER BY 1, 2, 3, 4, 5, 6
        ON CONFLICT (hour, station_id, slot, image_sha256, image_name, flash_part)
        DO UPDATE SET cards = h.cards + EXCLUDED.cards, passed = h.passed + EXCLUDED.passed
    ), card_days_added AS (
        INSERT INTO card_days AS d
        SELECT date_trunc('day', hour, 'UTC'), station_id, slot, image_sha256, image_name, flash_part, sum(cards),
               sum(passed)
          FROM hours GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6
        ON CONFLICT (day, station_id, slot, image_sha256, image_name, flash_part)
        DO UPDATE SET cards = d.cards + EXCLUDED.cards, passed = d.passed + EXCLUDED.passed
    ), totals_added AS (
        INSERT INTO card_hour_totals AS t
        SELECT hour, station_id, flash_part, image_sha256, sum(cards), sum(passed)
          FROM hours GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
        ON CONFLICT (hour, station_id, flash_part, image_sha256)
        DO UPDATE SET cards = t.cards + EXCLUDED.cards, passed = t.passed + EXCLUDED.passed
    ), failures AS MATERIALIZED (
        SELECT hour, station_id, flash_part, image_sha256, step, code, COALESCE(max(code_text), '') AS code_text,
               sum(n) AS failures
          FROM grain WHERE NOT pass GROUP BY 1, 2, 3, 4, 5, 6
    ), failure_hours_added AS (
        INSERT INTO failure_hours AS f
        SELECT hour, station_id, step, code, max(code_text), sum(failures)
          FROM failures GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
        ON CONFLICT (hour, station_id, step, code)
        DO UPDATE SET failures = f.failures + EXCLUDED.failures
    ), failure_totals_added AS (
        INSERT INTO failure_hour_totals AS f
        SELECT * FROM failures ORDER BY 1, 2, 3, 4, 5, 6
        ON CONFLICT (hour, station_id, flash_part, image_sha256, step, code)
        DO UPDATE SET failures = f.failures + EXCLUDED.failures
    ), failure_days_added AS (
        INSERT INTO failure_days AS f
        SELECT date_trunc('day', hour, 'UTC'), station_id, flash_part, image_sha256, step, code, max(code_text),
               sum(failures)
          FROM failures GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6
        ON CONFLICT (day, station_id, flash_part, image_sha256, step, code)
        DO UPDATE SET failures = f.failures + EXCLUDED.failures
    )
    INSERT INTO station_last AS l
    SELECT s.station_id, s.last_ended, f.ended, f.record_id
      FROM (SELECT station_id, max(last_ended) AS last_ended FROM grain GROUP BY 1) s
      LEFT JOIN (SELECT DISTINCT ON (station_id) station_id, ended, record_id
                   FROM new_cards WHERE NOT pass ORDER BY station_id, ended DESC, record_id) f USING (station_id)
     ORDER BY 1
    ON CONFLICT (station_id) DO UPDATE
       SET last_ended = EXCLUDED.last_ended, failure_ended = EXCLUDED.failure_ended,
           failure_record = EXCLUDED.failure_record;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION line_cards_summarise() FROM PUBLIC;

-- As before, with the moves of the cards' counts folded once into the hours
-- and added from them to the days.
CREATE OR REPLACE FUNCTION line_cards_first_pass() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    -- One upload's merge at a time: each reads the serials' rows it replaces.
    LOCK TABLE card_serials IN SHARE ROW EXCLUSIVE MODE;
    WITH tests AS (
        -- Each serial's first and latest test in the statement, from one sort.
        SELECT DISTINCT ON (serial) serial, ended, record_id, pass, station_id, COALESCE(slot, '') AS slot,
               COALESCE(image_sha256, '') AS image_sha256, COALESCE(flash_part, '') AS flash_part,
               last_value(ended) OVER w AS l_ended, last_value(record_id) OVER w AS l_record,
               last_value(pass) OVER w AS l_pass
          FROM new_cards WHERE serial IS NOT NULL
        WINDOW w AS (PARTITION BY serial ORDER BY ended, record_id
                     ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)
         ORDER BY serial, ended, record_id
    ), merged AS (
        SELECT f.serial, o.serial IS NOT NULL AS known,
               o.serial IS NULL OR (f.ended, f.record_id) < (o.first_ended, o.first_record) AS new_first,
               o.serial IS NULL OR (f.l_ended, f.l_record) > (o.last_ended, o.last_record) AS new_last,
               f.ended AS f_ended, f.record_id AS f_record, f.pass AS f_pass, f.station_id AS f_station,
               f.slot AS f_slot, f.image_sha256 AS f_image, f.flash_part AS f_part, f.l_ended, f.l_record, f.l_pass,
               o.first_ended, o.first_record, o.first_pass, o.station_id, o.slot, o.image_sha256, o.flash_part,
               o.last_ended, o.last_record, o.last_pass
          FROM tests f LEFT JOIN card_serials o USING (serial)
    ), next AS MATERIALIZED (
        SELECT serial, known, new_first OR new_last AS moved, first_ended AS old_first_ended,
               station_id AS old_station, slot AS old_slot, image_sha256 AS old_image, flash_part AS old_part,
               first_pass AS old_first_pass, last_pass AS old_last_pass,
               CASE WHEN new_first THEN f_ended ELSE first_ended END AS first_ended,
               CASE WHEN new_first THEN f_record ELSE first_record END AS first_record,
               CASE WHEN new_first THEN f_pass ELSE first_pass END AS first_pass,
               CASE WHEN new_first THEN f_station ELSE station_id END AS station_id,
               CASE WHEN new_first THEN f_slot ELSE slot END AS slot,
               CASE WHEN new_first THEN f_image ELSE image_sha256 END AS image_sha256,
               CASE WHEN new_first THEN f_part ELSE flash_part END AS flash_part,
               CASE WHEN new_last THEN l_ended ELSE last_ended END AS last_ended,
               CASE WHEN new_last THEN l_record ELSE last_record END AS last_record,
               CASE WHEN new_last THEN l_pass ELSE last_pass END AS last_pass
          FROM merged
    ), updated AS (
        -- Under the lock no other upload adds serials: a known serial's row is
        -- updated where its first or latest test changed, a new one inserted
        -- without a second look-up.
        UPDATE card_serials o
           SET first_ended = n.first_ended, first_record = n.first_record, first_pass = n.first_pass,
               station_id = n.station_id, slot = n.slot, image_sha256 = n.image_sha256, flash_part = n.flash_part,
               last_ended = n.last_ended, last_record = n.last_record, last_pass = n.last_pass
          FROM next n
         WHERE n.known AND n.moved AND o.serial = n.serial
    ), inserted AS (
        INSERT INTO card_serials
        SELECT serial, first_ended, first_record, first_pass, station_id, slot, image_sha256, flash_part, last_ended,
               last_record, last_pass
          FROM next WHERE NOT known ORDER BY serial
    ), deltas AS (
        -- A known serial's old count leaves its hour, its new one comes in.
        SELECT date_trunc('hour', old_first_ended, 'UTC') AS hour, old_station AS station_id, old_slot AS slot,
               old_image AS image_sha256, old_part AS flash_part, -1 AS cards, -old_first_pass::int AS first_passed,
               -old_last_pass::int AS final_passed
          FROM next WHERE known
        UNION ALL
        SELECT date_trunc('hour', first_ended, 'UTC'), station_id, slot, image_sha256, flash_part, 1, first_pass::int,
               last_pass::int
          FROM next
        UNION ALL
        SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
               COALESCE(flash_part, ''), 1, pass::int, pass::int
          FROM new_cards WHERE serial IS NULL
    ), hours AS MATERIALIZED (
        SELECT hour, station_id, slot, image_sha256, flash_part, sum(cards) AS cards,
               sum(first_passed) AS first_passed, sum(final_passed) AS final_passed
          FROM deltas GROUP BY 1, 2, 3, 4, 5
    ), hours_added AS (
        INSERT INTO card_first_hours AS h
        SELECT * FROM hours ORDER BY 1, 2, 3, 4, 5
        ON CONFLICT (hour, station_id, slot, image_sha256, flash_part)
        DO UPDATE SET cards = h.cards + EXCLUDED.cards, first_passed = h.first_passed + EXCLUDED.first_passed,
                      final_passed = h.final_passed + EXCLUDED.final_passed
    )
    INSERT INTO card_first_days AS d
    SELECT date_trunc('day', hour, 'UTC'), station_id, slot, image_sha256, flash_part, sum(cards), sum(first_passed),
           sum(final_passed)
      FROM hours GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (day, station_id, slot, image_sha256, flash_part)
    DO UPDATE SET cards = d.cards + EXCLUDED.cards, first_passed = d.first_passed + EXCLUDED.first_passed,
                  final_passed = d.final_passed + EXCLUDED.final_passed;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION line_cards_first_pass() FROM PUBLIC;

-- The days and hour totals of the cards already there when this migration
-- runs, from their hours (the failures' from the failed cards).
INSERT INTO card_days
SELECT date_trunc('day', hour, 'UTC'), station_id, slot, image_sha256, image_name, flash_part, sum(cards), sum(passed)
  FROM card_hours GROUP BY 1, 2, 3, 4, 5, 6;
INSERT INTO failure_hour_totals
SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(flash_part, ''), COALESCE(image_sha256, ''),
       COALESCE(line_failed_step(steps), ''), code, COALESCE(max(code_text), ''), count(*)
  FROM cards WHERE NOT pass GROUP BY 1, 2, 3, 4, 5, 6;
INSERT INTO failure_days
SELECT date_trunc('day', hour, 'UTC'), station_id, flash_part, image_sha256, step, code, max(code_text), sum(failures)
  FROM failure_hour_totals GROUP BY 1, 2, 3, 4, 5, 6;
INSERT INTO card_first_days
SELECT date_trunc('day', hour, 'UTC'), station_id, slot, image_sha256, flash_part, sum(cards), sum(first_passed),
       sum(final_passed)
  FROM card_first_hours GROUP BY 1, 2, 3, 4, 5;
INSERT INTO card_hour_totals
SELECT hour, station_id, flash_part, image_sha256, sum(cards), sum(passed) FROM card_hours GROUP BY 1, 2, 3, 4;

GRANT SELECT ON card_days, failure_days, card_first_days, card_hour_totals, failure_hour_totals TO j45x_reader;
