#include "scan/scan_cache.h"

#include "log/log.h"
#include "scan/clamav.h"
#include "scan/external.h"
#include "scan/fprot.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"

bool scan_cached_copy(CONNECTION_T *connection, bool scanned_clean) {
    // A response parser sees every response it applies to: what it says
    // (a user, profiles, a new body) belongs to each request.
    if (external_section && external_section->check_match(connection, EXTERNAL_RESPONSES))
        return true;
    bool clamav = clamav_section && clamav_section->check_match(connection);
    bool others = (fprot_section && fprot_section->check_match(connection)) ||
                  (kaspersky_section && kaspersky_section->check_match(connection)) ||
                  (sophie_section && sophie_section->check_match(connection));
    if (!clamav && !others) return false;
    if (!scanned_clean) return true;
    if (clamav)
        putlog(LOG_DEBUGGING | LOG_ANTIVIRUS, "ClamAV: cached file already checked for viruses");
    if (others) putlog(LOG_ANTIVIRUS, "cached file already checked for viruses");
    return false;
}
