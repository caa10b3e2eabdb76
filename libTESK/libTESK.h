// Everything the library offers, in one include.
//
//     #include <libTESK/libTESK.h>
#ifndef LIBTESK_LIBTESK_H
#define LIBTESK_LIBTESK_H

#include "CChannelCache.h"
#include "CDescriptor.h"
#include "CDescriptorList.h"
#include "CFileWriter.h"
#include "CFilter.h"
#include "CFilterCache.h"
#include "CImage.h"
#include "CMatrix.h"
#include "CPerformance.h"
#include "CRangeFit.h"
#include "CScaleSpaceCache.h"
#include "CSpecification.h"
#include "CStatus.h"
#include "CSystem.h"
#include "CSystemSet.h"
#include "CTesk.h"
#include "CTeskComparison.h"
#include "CTeskGrid.h"
#include "global.h"

#endif
