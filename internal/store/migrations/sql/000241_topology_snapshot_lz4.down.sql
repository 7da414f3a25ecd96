ALTER TABLE topology_snapshot ALTER COLUMN topology_data SET COMPRESSION default;
