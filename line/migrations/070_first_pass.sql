-- First-pass and final yield from summaries: a card (a serial; a record
-- without one is a card of its own) counts once, in the UTC hour of its
-- first test and under that test's station, slot, image and flash part:
-- whether that first test passed, and whether its latest test so far
-- passed. card_serials holds each serial's first and latest test;
-- card_first_hours the cards by the hour of their first test. A statement
-- trigger over the inserted rows keeps both, also when an older record of a
-- serial arrives after newer ones (the serial's hour then moves).

CREATE TABLE card_serials (
    serial        text        NOT NULL PRIMARY KEY,
    first_ended   timestamptz NOT NULL,
    first_record  uuid        NOT NULL,
    first_pass    boolean     NOT NULL,
    station_id    text        NOT NULL,
    slot          text        NOT NULL,
    image_sha256  text        NOT NULL,
    flash_part    text        NOT NULL,
    last_ended    timestamptz NOT NULL,
    last_record   uuid        NOT NULL,
    last_pass     boolean     NOT NULL
);
CREATE INDEX card_serials_first_ended ON card_serials (first_ended);

CREATE TABLE card_first_hours (
    hour          timestamptz NOT NULL,
    station_id    text        NOT NULL,
    slot          text        NOT NULL,
    image_sha256  text        NOT NULL,
    flash_part    text        NOT NULL,
    cards         bigint      NOT NULL,
    first_passed  bigint      NOT NULL,
    final_passed  bigint      NOT NULL,
    PRIMARY KEY (hour, station_id, slot, image_sha256, flash_part)
);

CREATE FUNCTION line_cards_first_pass() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    -- One upload's merge at a time: each reads the serials' rows it replaces.
    LOCK TABLE card_serials IN SHARE ROW EXCLUSIVE MODE;
    WITH firsts AS (
        SELECT DISTINCT ON (serial) serial, ended, record_id, pass, station_id, COALESCE(slot, '') AS slot,
               COALESCE(image_sha256, '') AS image_sha256, COALESCE(flash_part, '') AS flash_part
          FROM new_cards WHERE serial IS NOT NULL ORDER BY serial, ended, record_id
    ), lasts AS (
        SELECT DISTINCT ON (serial) serial, ended, record_id, pass
          FROM new_cards WHERE serial IS NOT NULL ORDER BY serial, ended DESC, record_id DESC
    ), merged AS (
        SELECT f.serial, o.serial IS NOT NULL AS known,
               o.serial IS NULL OR (f.ended, f.record_id) < (o.first_ended, o.first_record) AS new_first,
               o.serial IS NULL OR (l.ended, l.record_id) > (o.last_ended, o.last_record) AS new_last,
               f.ended AS f_ended, f.record_id AS f_record, f.pass AS f_pass, f.station_id AS f_station,
               f.slot AS f_slot, f.image_sha256 AS f_image, f.flash_part AS f_part,
               l.ended AS l_ended, l.record_id AS l_record, l.pass AS l_pass,
               o.first_ended, o.first_record, o.first_pass, o.station_id, o.slot, o.image_sha256, o.flash_part,
               o.last_ended, o.last_record, o.last_pass
          FROM firsts f JOIN lasts l USING (serial) LEFT JOIN card_serials o USING (serial)
    ), next AS (
        SELECT serial, known, first_ended AS old_first_ended, station_id AS old_station, slot AS old_slot,
               image_sha256 AS old_image, flash_part AS old_part, first_pass AS old_first_pass,
               last_pass AS old_last_pass,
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
    ), stored AS (
        INSERT INTO card_serials
        SELECT serial, first_ended, first_record, first_pass, station_id, slot, image_sha256, flash_part, last_ended,
               last_record, last_pass
          FROM next ORDER BY serial
        ON CONFLICT (serial) DO UPDATE
           SET first_ended = EXCLUDED.first_ended, first_record = EXCLUDED.first_record,
               first_pass = EXCLUDED.first_pass, station_id = EXCLUDED.station_id, slot = EXCLUDED.slot,
               image_sha256 = EXCLUDED.image_sha256, flash_part = EXCLUDED.flash_part,
               last_ended = EXCLUDED.last_ended, last_record = EXCLUDED.last_record, last_pass = EXCLUDED.last_pass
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
    )
    INSERT INTO card_first_hours AS h
    SELECT hour, station_id, slot, image_sha256, flash_part, sum(cards), sum(first_passed), sum(final_passed)
      FROM deltas GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, station_id, slot, image_sha256, flash_part)
    DO UPDATE SET cards = h.cards + EXCLUDED.cards, first_passed = h.first_passed + EXCLUDED.first_passed,
                  final_passed = h.final_passed + EXCLUDED.final_passed;
    RETURN NULL;
END
$$;

REVOKE ALL ON FUNCTION line_cards_first_pass() FROM PUBLIC;

CREATE TRIGGER cards_first_pass AFTER INSERT ON cards
    REFERENCING NEW TABLE AS new_cards FOR EACH STATEMENT EXECUTE FUNCTION line_cards_first_pass();

-- The cards already there when this migration runs.
INSERT INTO card_serials
SELECT f.serial, f.ended, f.record_id, f.pass, f.station_id, COALESCE(f.slot, ''), COALESCE(f.image_sha256, ''),
       COALESCE(f.flash_part, ''), l.ended, l.record_id, l.pass
  FROM (SELECT DISTINCT ON (serial) * FROM cards WHERE serial IS NOT NULL ORDER BY serial, ended, record_id) f
  JOIN (SELECT DISTINCT ON (serial) serial, ended, record_id, pass FROM cards WHERE serial IS NOT NULL
         ORDER BY serial, ended DESC, record_id DESC) l USING (serial);
INSERT INTO card_first_hours
SELECT hour, station_id, slot, image_sha256, flash_part, count(*), count(*) FILTER (WHERE first_pass),
       count(*) FILTER (WHERE last_pass)
  FROM (SELECT date_trunc('hour', first_ended, 'UTC') AS hour, station_id, slot, image_sha256, flash_part, first_pass,
               last_pass FROM card_serials
        UNION ALL
        SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
               COALESCE(flash_part, ''), pass, pass FROM cards WHERE serial IS NULL) c
 GROUP BY 1, 2, 3, 4, 5;

GRANT SELECT ON card_serials, card_first_hours TO j45x_reader;
