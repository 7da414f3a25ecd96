-- Trigram indexes for the global search's substring matches. Each expression must be
-- written exactly as the search writes its match (null folded to empty text with
-- COALESCE, addresses as bare host text) for the planner to use the index.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE INDEX idx_device_hostname_trgm ON device USING gin (COALESCE(hostname, '') gin_trgm_ops);
CREATE INDEX idx_device_dns_name_trgm ON device USING gin (COALESCE(dns_name, '') gin_trgm_ops);
CREATE INDEX idx_device_router_id_text_trgm ON device USING gin (host(router_id) gin_trgm_ops);
CREATE INDEX idx_device_vendor_trgm ON device USING gin (COALESCE(vendor, '') gin_trgm_ops);
CREATE INDEX idx_device_model_trgm ON device USING gin (COALESCE(model, '') gin_trgm_ops);
CREATE INDEX idx_interface_if_alias_trgm ON interface USING gin (COALESCE(if_alias, '') gin_trgm_ops);
CREATE INDEX idx_interface_if_name_trgm ON interface USING gin (COALESCE(if_name, '') gin_trgm_ops);
CREATE INDEX idx_interface_ip_text_trgm ON interface USING gin (COALESCE(host(ip_address), '') gin_trgm_ops);
