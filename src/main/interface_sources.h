// What the web interface reads of the floors above it.
#pragma once

// Hands the thread table, the event loops and the prefetch queue to the
// interface pages (web/interface_sources.h); start-up calls it once.
void interface_sources_register();
