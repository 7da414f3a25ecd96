SELECT 1; \! touch F
