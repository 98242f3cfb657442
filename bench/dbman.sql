-- The same work as bench/dbman.orv in SQLite: one table keyed by (parent, key), 100,000 rows
-- inserted in one transaction, 100,000 lookups by key, 10,000 updates, a walk over all rows.
-- Run by bench/dbman.sh with `.timer on`.
CREATE TABLE rec(parent INTEGER, key TEXT, value TEXT, PRIMARY KEY(parent, key));
BEGIN;
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99999)
INSERT INTO rec SELECT 1, 'k' || i, 'value ' || i FROM c;
COMMIT;
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99999)
SELECT count(*) FROM c JOIN rec ON rec.parent = 1 AND rec.key = 'k' || ((c.i * 7919) % 100000);
BEGIN;
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 9999)
UPDATE rec SET value = 'updated' WHERE parent = 1 AND key IN (SELECT 'k' || ((i * 104729) % 100000) FROM c);
COMMIT;
SELECT sum(length(value)) FROM rec WHERE parent = 1;
