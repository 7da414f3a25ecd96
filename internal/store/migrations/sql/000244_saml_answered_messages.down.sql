DROP TABLE IF EXISTS saml_answered_message;
