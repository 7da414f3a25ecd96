DROP TABLE IF EXISTS layout_workspace_default;
DROP TABLE IF EXISTS user_active_layout;
DROP TABLE IF EXISTS topology_layout;
DROP TABLE IF EXISTS user_settings;
DROP TABLE IF EXISTS refresh_token;
DROP TABLE IF EXISTS app_user;
