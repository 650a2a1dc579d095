// MARCH: the March C- test (pool/Pattern.h, kMarchCMinus) over the pool's first pages.
#pragma once

// Runs the six elements of March C- over pages 0 to count - 1 (count = KbToPages(nKB)),
// with nThreads workers (at least one), each on its own run of pages as the writers
// split them; up and down hold inside each run, and a barrier across the workers ends
// each element. Every page an element writes is synced with msync (a failure ends the
// process with status -1). Returns 0 at once in the parent. In a child prints
// "Info: %d: March Begin ...", then "Info: %d: March Completed ..." with the pages and
// bytes of each element, and returns 0; or returns -1 after its lines: for a count above
// nPages, a worker that cannot start or get its buffer, a stop signal, or bad pages, each
// of which gets "Error: %d: March at page %d element %d" and its record (naming the
// element), up to --max-errors of them (one without it).
int March(long long nKB);
