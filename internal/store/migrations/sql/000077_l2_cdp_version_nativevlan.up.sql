-- Nothing to do: l2_neighbor.remote_software_version and remote_native_vlan are created by version 70.
SELECT 1;
