// The entry of the automation API: the host asks for one factory per browser
// page and the page's script asks the factory for each API object by name.
//
// The factory and the objects it hands out share the host's adaptor (the
// adaptor lives until the last of them is gone); the page stays the host's
// and must outlive the factory. A null page is accepted: objects are then not
// shown to any script.
#pragma once

#include <memory>

#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtendedAdaptor.h"

namespace extapi {

// E_INVALIDARG for a null adaptor or a *factory that holds an object already
// (nothing is taken over); otherwise the factory as IDispatch in *factory.
EXTAPI_EXPORT HRESULT CreateFactory(std::shared_ptr<ExtendedAdaptor> adaptor, BrowserPage* page,
                                    IDispatch** factory);

}  // namespace extapi
