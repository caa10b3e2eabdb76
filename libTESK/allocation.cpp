#include "allocation.h"

#include "CMatrix.h"
#include "global.h"
#include "status_scope.h"

namespace tesk_detail {

void reportOutOfMemory()
{
    aout << "ERROR: Out of memory!" << Qt::endl;
    // Not through a Refusal: its text would be formed while memory is short. A literal's QString
    // allocates nothing.
    recordRefusal(SC_OUT_OF_MEMORY, QStringLiteral("Out of memory!"));
}

CMatrix* prepareOutput(CMatrix* out, int rows, int cols)
{
    if (!out) {
        out = new (std::nothrow) CMatrix(rows, cols);
        if (!out)
            reportOutOfMemory();
        return out;
    }
    // resize leaves a matrix of that size alone.
    out->resize(rows, cols);
    return out;
}

} // namespace tesk_detail
