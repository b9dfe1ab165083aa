-- Who may do what. A station's role (made by j45x-line add-station, a
-- member of j45x_station) may only add rows, and only rows that carry its
-- own name as station_id: it reads, changes and deletes nothing. Readers
-- (the dashboard's role, members of j45x_reader) only read. The owner of
-- the tables (whoever runs init-db) is neither and is not bound by the
-- policies.
--
-- Roles belong to the whole server, not to one database: a second
-- database of the line on the same server finds them made.

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'j45x_station') THEN
        CREATE ROLE j45x_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'j45x_reader') THEN
        CREATE ROLE j45x_reader NOLOGIN;
    END IF;
    -- The uploader stages each batch in a temporary table; a site may have
    -- taken TEMPORARY away from PUBLIC.
    EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO j45x_station', current_database());
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO j45x_reader', current_database());
END
$$;

GRANT USAGE ON SCHEMA public TO j45x_station, j45x_reader;

GRANT INSERT ON runs, cards TO j45x_station;
GRANT SELECT ON runs, cards TO j45x_reader;

ALTER TABLE runs ENABLE ROW LEVEL SECURITY;
ALTER TABLE cards ENABLE ROW LEVEL SECURITY;

CREATE POLICY station_adds_own ON runs FOR INSERT TO j45x_station
    WITH CHECK (station_id = current_user);
CREATE POLICY station_adds_own ON cards FOR INSERT TO j45x_station
    WITH CHECK (station_id = current_user);
CREATE POLICY reader_sees_all ON runs FOR SELECT TO j45x_reader USING (true);
CREATE POLICY reader_sees_all ON cards FOR SELECT TO j45x_reader USING (true);

-- The month partition of cards that holds the time at, created when
-- missing. Runs with the owner's rights, so that an uploader (which may not
-- create tables) can file a record of a month nobody made ahead; the
-- advisory lock makes two uploaders of the same new month take turns.
CREATE FUNCTION j45x_cards_month(at timestamptz) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, public, pg_temp
SET TimeZone = 'UTC'
AS $$
DECLARE
    first timestamptz := date_trunc('month', at);
    name text := 'cards_' || to_char(first, 'YYYY_MM');
BEGIN
    IF to_regclass(name) IS NULL THEN
        PERFORM pg_advisory_xact_lock(hashtext('j45x cards partitions'));
        IF to_regclass(name) IS NULL THEN
            EXECUTE format('CREATE TABLE public.%I PARTITION OF public.cards FOR VALUES FROM (%L) TO (%L)',
                           name, first, first + interval '1 month');
        END IF;
    END IF;
    RETURN name;
END
$$;
REVOKE ALL ON FUNCTION j45x_cards_month(timestamptz) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION j45x_cards_month(timestamptz) TO j45x_station;

-- A station's login role, or a new password for one that exists. The
-- password arrives as a SCRAM verifier made by the client, so the clear
-- text never reaches the server or its log. Only the owner may call it.
CREATE FUNCTION j45x_add_station(station text, verifier text) RETURNS text
LANGUAGE plpgsql
SET search_path = pg_catalog, public, pg_temp
AS $$
BEGIN
    IF station !~ '^[A-Za-z0-9][A-Za-z0-9_.-]{0,62}$' OR station ~* '^(pg_|j45x_)' THEN
        RAISE EXCEPTION 'not a station name: %', station;
    END IF;
    IF verifier !~ '^SCRAM-SHA-256\$' THEN
        RAISE EXCEPTION 'the password must come as a SCRAM-SHA-256 verifier';
    END IF;
    IF EXISTS (SELECT FROM pg_roles WHERE rolname = station) THEN
        IF NOT pg_has_role(station, 'j45x_station', 'MEMBER')
           OR EXISTS (SELECT FROM pg_roles WHERE rolname = station
                      AND (rolsuper OR rolcreaterole OR rolcreatedb OR rolbypassrls)) THEN
            RAISE EXCEPTION 'role % exists and is not a station', station;
        END IF;
        EXECUTE format('ALTER ROLE %I LOGIN PASSWORD %L', station, verifier);
        RETURN 'updated';
    END IF;
    EXECUTE format('CREATE ROLE %I LOGIN INHERIT PASSWORD %L', station, verifier);
    EXECUTE format('GRANT j45x_station TO %I', station);
    RETURN 'created';
END
$$;
REVOKE ALL ON FUNCTION j45x_add_station(text, text) FROM PUBLIC;
