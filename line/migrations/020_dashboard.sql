-- What the dashboard reads quickly: hourly summaries of the cards, kept by
-- a trigger as rows arrive, the indexes of its lookups, and the read-only
-- group role its login role joins. Records are never changed or deleted, so
-- the summaries follow inserts only.

-- The step a failed card failed at: its first step with a non-zero result.
CREATE FUNCTION line_failed_step(steps jsonb) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT e.s->>'step'
      FROM jsonb_array_elements(CASE WHEN jsonb_typeof(steps) = 'array' THEN steps ELSE '[]'::jsonb END)
           WITH ORDINALITY AS e(s, i)
     WHERE jsonb_typeof(e.s->'result') = 'number' AND (e.s->>'result')::numeric <> 0
     ORDER BY e.i
     LIMIT 1
$$;

-- Cards and passes per UTC hour and per station, slot, image and flash part
-- (a missing value is the empty text, so that the key is always whole).
CREATE TABLE card_hours (
    hour          timestamptz NOT NULL,
    station_id    text        NOT NULL,
    slot          text        NOT NULL,
    image_sha256  text        NOT NULL,
    image_name    text        NOT NULL,
    flash_part    text        NOT NULL,
    cards         bigint      NOT NULL,
    passed        bigint      NOT NULL,
    PRIMARY KEY (hour, station_id, slot, image_sha256, image_name, flash_part)
);

-- Failed cards per UTC hour, station, failing step and code.
CREATE TABLE failure_hours (
    hour          timestamptz NOT NULL,
    station_id    text        NOT NULL,
    step          text        NOT NULL,
    code          integer     NOT NULL,
    code_text     text        NOT NULL,
    failures      bigint      NOT NULL,
    PRIMARY KEY (hour, station_id, step, code)
);

-- Every station that ever sent a record, with its latest record's end.
CREATE TABLE station_last (
    station_id    text        NOT NULL PRIMARY KEY,
    last_ended    timestamptz NOT NULL
);

-- The trigger functions run with their owner's rights: a station's role may
-- insert its records but has no rights on the summaries.
CREATE FUNCTION line_cards_summarise() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    INSERT INTO card_hours AS h
    SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
           COALESCE(image_name, ''), COALESCE(flash_part, ''), count(*), count(*) FILTER (WHERE pass)
      FROM new_cards GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6
    ON CONFLICT (hour, station_id, slot, image_sha256, image_name, flash_part)
    DO UPDATE SET cards = h.cards + EXCLUDED.cards, passed = h.passed + EXCLUDED.passed;

    INSERT INTO failure_hours AS f
    SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(line_failed_step(steps), ''), code,
           COALESCE(max(code_text), ''), count(*)
      FROM new_cards WHERE NOT pass GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (hour, station_id, step, code)
    DO UPDATE SET failures = f.failures + EXCLUDED.failures;

    INSERT INTO station_last AS l
    SELECT station_id, max(ended) FROM new_cards GROUP BY 1 ORDER BY 1
    ON CONFLICT (station_id) DO UPDATE SET last_ended = GREATEST(l.last_ended, EXCLUDED.last_ended);
    RETURN NULL;
END
$$;

CREATE FUNCTION line_runs_summarise() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    INSERT INTO station_last AS l
    SELECT station_id, max(ended) FROM new_runs GROUP BY 1 ORDER BY 1
    ON CONFLICT (station_id) DO UPDATE SET last_ended = GREATEST(l.last_ended, EXCLUDED.last_ended);
    RETURN NULL;
END
$$;

REVOKE ALL ON FUNCTION line_cards_summarise() FROM PUBLIC;
REVOKE ALL ON FUNCTION line_runs_summarise() FROM PUBLIC;

CREATE TRIGGER cards_summarise AFTER INSERT ON cards
    REFERENCING NEW TABLE AS new_cards FOR EACH STATEMENT EXECUTE FUNCTION line_cards_summarise();
CREATE TRIGGER runs_summarise AFTER INSERT ON runs
    REFERENCING NEW TABLE AS new_runs FOR EACH STATEMENT EXECUTE FUNCTION line_runs_summarise();

-- Rows already there when this migration runs.
INSERT INTO card_hours
SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
       COALESCE(image_name, ''), COALESCE(flash_part, ''), count(*), count(*) FILTER (WHERE pass)
  FROM cards GROUP BY 1, 2, 3, 4, 5, 6;
INSERT INTO failure_hours
SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(line_failed_step(steps), ''), code,
       COALESCE(max(code_text), ''), count(*)
  FROM cards WHERE NOT pass GROUP BY 1, 2, 3, 4;
INSERT INTO station_last
SELECT station_id, max(ended) FROM (SELECT station_id, ended FROM cards UNION ALL SELECT station_id, ended FROM runs) r
 GROUP BY 1;

-- The raw rows at a period's edges, the latest failures, a station's latest
-- failure and record.
CREATE INDEX cards_ended ON cards (ended);
CREATE INDEX cards_failed_ended ON cards (ended) WHERE NOT pass;
CREATE INDEX cards_failed_station_ended ON cards (station_id, ended) WHERE NOT pass;
CREATE INDEX card_hours_station ON card_hours (station_id, hour);

-- The dashboard's group role: it reads and nothing else. A site's login role
-- joins it (README: the dashboard).
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'j45x_reader') THEN
        CREATE ROLE j45x_reader NOLOGIN;
    END IF;
END
$$;
GRANT SELECT ON runs, cards, card_hours, failure_hours, station_last TO j45x_reader;
