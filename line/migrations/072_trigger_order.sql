-- A table's statement triggers fire in the order of their names. Those that
-- wait for no other session come first: the caller's check (a_) and the
-- holding of the record_ids (b_, each record_id is its statement's own). The
-- summaries (c_) and the serials' first and latest tests (d_) come last:
-- they update rows that the upload's batch before may still hold until it
-- commits, and the serials under a lock of their table. A statement sent
-- while the one before commits does its own work meanwhile and waits for
-- that one only where it must; a refused record_id fails its statement
-- before any summary has been worked out. What each trigger does is as
-- before.
ALTER TRIGGER cards_hold_record_ids ON cards RENAME TO b_hold_record_ids;
ALTER TRIGGER runs_hold_record_ids ON runs RENAME TO b_hold_record_ids;
ALTER TRIGGER audit_hold_record_ids ON audit RENAME TO b_hold_record_ids;
ALTER TRIGGER cards_summarise ON cards RENAME TO c_summarise;
ALTER TRIGGER runs_summarise ON runs RENAME TO c_summarise;
ALTER TRIGGER cards_first_pass ON cards RENAME TO d_first_pass;
