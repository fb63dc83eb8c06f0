#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"

SAVexelonPixelInterface::SAVexelonPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params)
    : SADirectPixelInterface(provider, params),
      partitionDimension_(params.partitionDimension > 0 ? params.partitionDimension : kDefaultPartitionDimension) {}
