DROP TABLE IF EXISTS isis_lsp_header;
