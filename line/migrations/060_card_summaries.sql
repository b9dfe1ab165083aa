-- Cards go in at the rate of a bulk load: the summaries are folded from one
-- pass over each statement's new rows, the failed step is found without a
-- query of its own per card, and cards keeps only the indexes something reads.

-- Nothing looks cards up by station or by image: the dashboard reads both
-- from card_hours, and a station's latest cards from station_last. Each
-- index is written for every card, in every month partition.
DROP INDEX IF EXISTS cards_station_ended;
DROP INDEX IF EXISTS cards_image_ended;

-- The step a failed card failed at: its first step with a non-zero numeric
-- result (the same answer as before, as a single expression the planner
-- inlines).
CREATE OR REPLACE FUNCTION line_failed_step(steps jsonb) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT jsonb_path_query_first(steps, 'strict $[*] ? (@.result.type() == "number" && @.result != 0)',
                                  '{}', true) ->> 'step'
$$;

-- One pass over the statement's cards makes the grain (one row per hour,
-- station, slot, image, part, verdict, failed step and code); every summary
-- is added from it. A summary row is only ever added to: the same hour sent
-- in two statements counts both.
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
    ), hours AS (
        INSERT INTO card_hours AS h
        SELECT hour, station_id, slot, image_sha256, image_name, flash_part, sum(n),
               COALESCE(sum(n) FILTER (WHERE pass), 0)
          FROM grain GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6
        ON CONFLICT (hour, station_id, slot, image_sha256, image_name, flash_part)
        DO UPDATE SET cards = h.cards + EXCLUDED.cards, passed = h.passed + EXCLUDED.passed
    ), failures AS (
        INSERT INTO failure_hours AS f
        SELECT hour, station_id, step, code, COALESCE(max(code_text), ''), sum(n)
          FROM grain WHERE NOT pass GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
        ON CONFLICT (hour, station_id, step, code)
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
