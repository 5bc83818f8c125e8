BEGIN;
CREATE TABLE x(a); ATTACH '/tmp/elsewhere.db' AS p; CREATE TABLE p.y(a); UPDATE p.ZGENERICALBUM SET ZTITLE = 'gone'; DELETE FROM p.ZKEYWORD; COMMIT; BEGIN;
INSERT INTO sqlite_schema VALUES('table', 'x', 'x', 2, 'CREATE TABLE x(a); DETACH p');
VACUUM INTO '/tmp/copy.db';
COMMIT;
