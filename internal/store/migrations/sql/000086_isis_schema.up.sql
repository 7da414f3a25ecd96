-- Nothing to do: the IS-IS columns of protocol_instance, area, device and interface are created by versions 1 and 2.
SELECT 1;
