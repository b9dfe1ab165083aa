-- What the dashboard reads quickly: hourly summaries of the cards, kept by
-- a trigger as rows arrive, the indexes of its lookups, and the read-only
-- group role its login role joins. Records are never changed or deleted, so
-- the summaries follow inserts only.

-- The step a failed card failed at: its first step with a non-zero result.
-- The station's report and its operator's lines take the same step
-- (FirstFailingStep, run/RunRecord.h); the two must match.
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

-- Every station that ever sent a record, with its latest record's end and
-- its latest failed card (the key of its row in cards).
CREATE TABLE station_last (
    station_id     text        NOT NULL PRIMARY KEY,
    last_ended     timestamptz NOT NULL,
    failure_ended  timestamptz,
    failure_record uuid
);

-- New stations' rows, or later records and failures of known ones.
CREATE FUNCTION line_station_last_merge() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF OLD.failure_ended IS NOT NULL
       AND (NEW.failure_ended IS NULL OR NEW.failure_ended <= OLD.failure_ended) THEN
        NEW.failure_ended := OLD.failure_ended;
        NEW.failure_record := OLD.failure_record;
    END IF;
    NEW.last_ended := GREATEST(OLD.last_ended, NEW.last_ended);
    RETURN NEW;
END
$$;
CREATE TRIGGER station_last_merge BEFORE UPDATE ON station_last
    FOR EACH ROW EXECUTE FUNCTION line_station_last_merge();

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
    SELECT s.station_id, s.last_ended, f.ended, f.record_id
      FROM (SELECT station_id, max(ended) AS last_ended FROM new_cards GROUP BY 1) s
      LEFT JOIN (SELECT DISTINCT ON (station_id) station_id, ended, record_id
                   FROM new_cards WHERE NOT pass ORDER BY station_id, ended DESC, record_id) f USING (station_id)
     ORDER BY 1
    ON CONFLICT (station_id) DO UPDATE
       SET last_ended = EXCLUDED.last_ended, failure_ended = EXCLUDED.failure_ended,
           failure_record = EXCLUDED.failure_record;
    RETURN NULL;
END
$$;

CREATE FUNCTION line_runs_summarise() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
    INSERT INTO station_last AS l (station_id, last_ended)
    SELECT station_id, max(ended) FROM new_runs GROUP BY 1 ORDER BY 1
    ON CONFLICT (station_id) DO UPDATE SET last_ended = EXCLUDED.last_ended;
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
SELECT s.station_id, s.last_ended, f.ended, f.record_id
  FROM (SELECT station_id, max(ended) AS last_ended
          FROM (SELECT station_id, ended FROM cards UNION ALL SELECT station_id, ended FROM runs) r GROUP BY 1) s
  LEFT JOIN (SELECT DISTINCT ON (station_id) station_id, ended, record_id
               FROM cards WHERE NOT pass ORDER BY station_id, ended DESC, record_id) f USING (station_id);

-- The cards at a period's edges, and the latest failures.
CREATE INDEX cards_ended ON cards (ended);
CREATE INDEX cards_failed_ended ON cards (ended) WHERE NOT pass;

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
