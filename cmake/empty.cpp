// Placeholder for a subsystem folder without sources yet.
