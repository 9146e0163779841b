// Antivirus daemon replies: lines as the daemons' sockets deliver them, the
// clamd verdict of each line and the F-Prot result document. A verdict names
// a virus only when the reply found one, in one log-safe line.
#include <cstdint>

#include "fuzz_support.h"
#include "net/socket.h"
#include "scan/clamav.h"
#include "scan/fprot.h"
#include "scan/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view reply = fuzz_text(data, size);
    FedSocket daemon(reply);
    for (size_t lines = 0;; lines++) {
        std::optional<std::string> line = scanner_read_line(daemon.get());
        if (!line) break;
        CHECK(lines <= size);
        CHECK(line->find('\n') == std::string::npos);
        std::string virus;
        ScanResult verdict = clamd_verdict(*line, virus);
        if (verdict != ScanResult::Virus) CHECK(virus.empty());
    }
    std::string virus;
    ScanResult verdict = FProtSection::verdict(std::string(reply), virus);
    if (verdict != ScanResult::Virus) CHECK(virus.empty());
    return 0;
}
