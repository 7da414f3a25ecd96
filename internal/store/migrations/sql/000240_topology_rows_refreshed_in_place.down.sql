ALTER TABLE device SET (fillfactor = 80);
ALTER TABLE interface SET (fillfactor = 80);
ALTER TABLE link SET (fillfactor = 80);
ALTER TABLE stub_network SET (fillfactor = 90);
ALTER TABLE device_address RESET (fillfactor);
