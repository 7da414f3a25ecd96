CREATE INDEX CONCURRENTLY idx_item_name ON item (name);
