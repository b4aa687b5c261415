-- The packet store of one mission: telemetry packets, named data sets
-- (tags) and the procedure through which the daemon reads packets.
-- Load it into an empty database:  mariadb DATABASE < db/schema.sql

-- One row per telemetry packet. The primary header fields are kept beside
-- the packet bytes so that the reader needs no decoding; they are BIT
-- columns because the reader takes them as raw big-endian bytes (one byte
-- for the 1- to 3-bit fields, two bytes for the APID and sequence count).
-- Ids grow with every insert: realtime readers continue after the largest
-- id they have seen.
CREATE TABLE packets (
    id           BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    version      BIT(3)  NOT NULL,
    type         BIT(1)  NOT NULL,
    sec_hdr_flag BIT(1)  NOT NULL,
    apid         BIT(11) NOT NULL,
    seq_flags    BIT(2)  NOT NULL,
    seq_count    BIT(14) NOT NULL,
    -- the packet's size in bytes, primary header included; 0 marks a
    -- broken record, which readers refuse
    length       INT UNSIGNED NOT NULL,
    data         MEDIUMBLOB NOT NULL,
    -- spacecraft event time, UR8: days since 1982-01-01 00:00
    scet         DOUBLE NOT NULL,
    -- earth receive time as the ground station delivered it; NULL unknown
    ert          BIGINT UNSIGNED NULL,
    -- the file the packet was loaded from; NULL for packets received in
    -- real time
    filename     VARCHAR(1024) NULL,
    PRIMARY KEY (id),
    -- time-range streams, in the procedure's order (InnoDB appends id)
    KEY packets_scet (scet),
    -- one APID's stream in time order
    KEY packets_apid_scet (apid, scet),
    -- the newest packet received in real time
    KEY packets_filename_id (filename(1), id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Named data sets. A packet belongs to any number of them.
CREATE TABLE tags (
    id           INT UNSIGNED NOT NULL AUTO_INCREMENT,
    display_name VARCHAR(255) NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY tags_display_name (display_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE packet_tags (
    packet_id BIGINT UNSIGNED NOT NULL,
    tag_id    INT UNSIGNED NOT NULL,
    PRIMARY KEY (packet_id, tag_id),
    KEY packet_tags_tag (tag_id),
    CONSTRAINT packet_tags_packet FOREIGN KEY (packet_id) REFERENCES packets (id)
        ON DELETE CASCADE,
    CONSTRAINT packet_tags_tag FOREIGN KEY (tag_id) REFERENCES tags (id)
        ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- query_packets(last_id, start, end, apid, tags, flag) returns the selected
-- packets ordered by SCET, then id, one row each with the columns
--   id, version, type, sec_hdr_flag, apid, seq_flags, seq_count, length,
--   data, scet, ert, filename.
-- Every argument may be NULL, which selects no restriction:
--   last_id  only packets with a larger id (realtime continuation);
--   start    only packets whose SCET is at or after start;
--   end      only packets whose SCET is at or before end;
--   apid     a decimal APID; only packets of that APID. Any other text is
--            refused with an error;
--   tags     a comma-separated list of tag display names (no blanks around
--            the commas; names are compared without regard to letter
--            case); only packets carrying at least one of the named tags.
--            A name that no tag has selects nothing;
--   flag     reserved; readers pass FALSE and it selects nothing.
-- The rows are read by a streaming client: the SELECT is written so that
-- the server walks packets in index order and sends the first row at once
-- rather than sorting the whole selection first.
DELIMITER //
CREATE PROCEDURE query_packets(
    IN last_id BIGINT UNSIGNED,
    IN start   DOUBLE,
    IN `end`   DOUBLE,
    IN apid    VARCHAR(32) CHARACTER SET utf8mb4,
    IN tags    TEXT CHARACTER SET utf8mb4,
    IN flag    BOOLEAN)
    READS SQL DATA
BEGIN
    DECLARE apid_value INT UNSIGNED DEFAULT NULL;
    IF apid IS NOT NULL THEN
        IF apid NOT REGEXP '^[0-9]{1,4}$' OR CAST(apid AS UNSIGNED) > 2047 THEN
            SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'query_packets: bad APID';
        END IF;
        SET apid_value = CAST(apid AS UNSIGNED);
    END IF;
    -- The three statements differ only in how the server walks the table.
    -- Without an index hint a selection over most of the table is sorted
    -- whole before its first row is sent; walking an index that already
    -- holds the (SCET, id) order streams it instead. A realtime poll (after
    -- last_id) selects a few new rows, which the primary key finds fastest.
    IF last_id IS NOT NULL THEN
        SELECT p.id, p.version, p.type, p.sec_hdr_flag, p.apid, p.seq_flags,
               p.seq_count, p.length, p.data, p.scet, p.ert, p.filename
          FROM packets p
         WHERE p.id > last_id
           AND (start IS NULL OR p.scet >= start)
           AND (`end` IS NULL OR p.scet <= `end`)
           AND (apid_value IS NULL OR p.apid = apid_value)
           AND (tags IS NULL OR EXISTS (
                    SELECT 1
                      FROM packet_tags pt
                      JOIN tags t ON t.id = pt.tag_id
                     WHERE pt.packet_id = p.id
                       AND FIND_IN_SET(t.display_name, tags) > 0))
         ORDER BY p.scet, p.id;
    ELSEIF apid_value IS NOT NULL THEN
        SELECT p.id, p.version, p.type, p.sec_hdr_flag, p.apid, p.seq_flags,
               p.seq_count, p.length, p.data, p.scet, p.ert, p.filename
          FROM packets p FORCE INDEX (packets_apid_scet)
         WHERE p.apid = apid_value
           AND (start IS NULL OR p.scet >= start)
           AND (`end` IS NULL OR p.scet <= `end`)
           AND (tags IS NULL OR EXISTS (
                    SELECT 1
                      FROM packet_tags pt
                      JOIN tags t ON t.id = pt.tag_id
                     WHERE pt.packet_id = p.id
                       AND FIND_IN_SET(t.display_name, tags) > 0))
         ORDER BY p.scet, p.id;
    ELSE
        SELECT p.id, p.version, p.type, p.sec_hdr_flag, p.apid, p.seq_flags,
               p.seq_count, p.length, p.data, p.scet, p.ert, p.filename
          FROM packets p FORCE INDEX (packets_scet)
         WHERE (start IS NULL OR p.scet >= start)
           AND (`end` IS NULL OR p.scet <= `end`)
           AND (tags IS NULL OR EXISTS (
                    SELECT 1
                      FROM packet_tags pt
                      JOIN tags t ON t.id = pt.tag_id
                     WHERE pt.packet_id = p.id
                       AND FIND_IN_SET(t.display_name, tags) > 0))
         ORDER BY p.scet, p.id;
    END IF;
END //
DELIMITER ;
