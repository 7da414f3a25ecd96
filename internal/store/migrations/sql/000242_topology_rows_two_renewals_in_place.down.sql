ALTER TABLE device SET (fillfactor = 50);
ALTER TABLE interface SET (fillfactor = 50);
ALTER TABLE link SET (fillfactor = 50);
ALTER TABLE stub_network SET (fillfactor = 50);
ALTER TABLE device_address SET (fillfactor = 50);
