-- The line's records: one row of runs per run line of a station's
-- runs.jsonl, one row of cards per controller line. A record line is
-- identified by its record_id (lines written before record identity get a
-- record_id derived from the station and the line's bytes by the uploader).
-- Applied once, in a transaction, by j45x-line init-db.

CREATE TABLE runs (
    record_id        uuid        NOT NULL PRIMARY KEY,
    run_id           uuid,
    schema_version   integer     NOT NULL,
    station_id       text        NOT NULL,
    line             text,
    host             text,
    operator         text,
    version          text,
    mode             text,
    controllers      integer,
    pass             boolean     NOT NULL,
    exit_code        integer,
    image_approval   text,
    release_name     text,
    release_version  text,
    release_manifest_sha256 text,
    started          timestamptz,
    ended            timestamptz NOT NULL,
    uploaded         timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE cards (
    record_id        uuid        NOT NULL,
    run_id           uuid,
    schema_version   integer     NOT NULL,
    station_id       text        NOT NULL,
    line             text,
    slot             text,
    serial           text,
    controller       integer,
    location         text,        -- "BB:DD.F"
    vendor_id        integer,
    device_id        integer,
    link_gen         integer,
    flash_part       text,
    flash_id         text,
    image_name       text,
    image_size       integer,
    image_sha256     text,
    image_approval   text,
    release_name     text,
    release_version  text,
    release_manifest_sha256 text,
    mode             text,
    pass             boolean     NOT NULL,
    code             integer     NOT NULL,
    code_text        text,
    attempts         integer,
    started          timestamptz,
    ended            timestamptz NOT NULL,
    host             text,
    version          text,
    operator         text,
    steps            jsonb       NOT NULL DEFAULT '[]'::jsonb,
    options          jsonb       NOT NULL DEFAULT '{}'::jsonb,
    uploaded         timestamptz NOT NULL DEFAULT now(),
    -- A record's ended time never changes, so (record_id, ended) is the
    -- record's identity across the month partitions.
    PRIMARY KEY (record_id, ended)
) PARTITION BY RANGE (ended);

CREATE INDEX cards_serial ON cards (serial);
CREATE INDEX cards_station_ended ON cards (station_id, ended);
CREATE INDEX cards_image_ended ON cards (image_sha256, ended);
CREATE INDEX runs_station_ended ON runs (station_id, ended);
