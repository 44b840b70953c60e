// The settings and the entry points that report them and the values shared with the module.
#include "kernel/core/settings.h"

#include <cstring>

#include "kernel/core/constants.h"
#include "platform/kernel_services.h"

namespace orv::kernel {

Settings& settings() {
    static Settings s;
    return s;
}

}  // namespace orv::kernel

using namespace orv::kernel;

extern "C" {

void GetGlobalVars(KernelSharedRecord* record, KernelStateArea* fifth, int* nameWidth,
                   int* maxVariables, int* nameBufferBytes) {
    if (record) {
        record->commonCatalog = kCommonCatalog;
        // The areas carry the kernel's version stamp; the module never reads them.
        for (KernelStateArea* area : record->areas)
            if (area) std::memset(area->bytes, 0, sizeof area->bytes);
    }
    if (fifth) std::memset(fifth->bytes, 0, sizeof fifth->bytes);
    if (nameWidth) *nameWidth = kNameWidth;
    if (maxVariables) *maxVariables = kMaxVariables;
    if (nameBufferBytes) *nameBufferBytes = kNameWidth * kMaxDataColumns;
}

double DMIS_EX(const int* /*which*/) { return kMissingCode; }

int MISD_EX(const double* value) { return value && *value == kMissingCode ? 1 : 0; }

int INQPRT_EX(void) { return settings().printLevel; }
int INQFLW_EX(void) { return settings().fieldWidth; }
int INQFLD_EX(void) { return settings().decimals; }
int INQGPH_EX(void) { return settings().graphics ? 1 : 0; }

int INQMXI(void) { return 2147483647; }

}  // extern "C"
