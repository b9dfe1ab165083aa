-- The stations' audit records (audit.jsonl): one row per line, who unlocked
-- a dialog or failed to, saved settings, set the unlock password, installed
-- a release, or had a release or a write refused. Uploaded by j45x-line
-- upload --audit, apart from the run record, under the same rules: a
-- station's role only adds its own rows; readers only read.

CREATE TABLE audit (
    record_id   uuid        NOT NULL PRIMARY KEY,
    station_id  text        NOT NULL,
    time        timestamptz NOT NULL,
    event       text        NOT NULL,
    operator    text,
    host        text,
    program     text,
    details     jsonb       NOT NULL DEFAULT '{}',  -- the event's own fields
    uploaded    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX audit_station_time ON audit (station_id, time);

GRANT INSERT ON audit TO j45x_station;
GRANT SELECT ON audit TO j45x_reader;
ALTER TABLE audit ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_adds_own ON audit FOR INSERT TO j45x_station
    WITH CHECK (station_id = current_user);
CREATE POLICY reader_sees_all ON audit FOR SELECT TO j45x_reader USING (true);
