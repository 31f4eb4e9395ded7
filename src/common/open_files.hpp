#pragma once
// The process's limit on open files.

// Raises the soft limit on open files to the hard limit, so that the number of connections is
// bounded by what the administrator allows rather than by the low default soft limit (1,024
// under systemd). A failure leaves the limit as it was and is not reported.
void raiseOpenFilesLimit();
