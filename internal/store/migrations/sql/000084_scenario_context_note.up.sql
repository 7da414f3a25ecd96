-- Nothing to do: simulation_scenario.context_note is created by version 71.
SELECT 1;
