DROP TABLE IF EXISTS icon_pack_icon;
DROP TABLE IF EXISTS icon_pack;
