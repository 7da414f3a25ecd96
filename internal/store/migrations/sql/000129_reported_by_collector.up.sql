-- Nothing to do: reported_by_collector_id of link, stub_network (versions 2 and 4), inter_area_route, asbr_entry and external_route (version 20) is created with its foreign key and index.
SELECT 1;
