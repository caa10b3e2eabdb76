// A program built only from the installed headers, library and package files.
#include <libTESK/CMatrix.h>
#include <libTESK/global.h>

int main()
{
    CMatrix m(2, 2);
    for (int i = 0; i < 4; ++i)
        m.data[i] = i + 1;
    aout << (m.getSum() == 10.0 ? "consumer ok" : "consumer wrong sum") << Qt::endl;
    return m.getSum() == 10.0 ? 0 : 1;
}
