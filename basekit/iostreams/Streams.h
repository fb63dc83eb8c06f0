// All byte streams in one include.
#pragma once

#include "basekit/iostreams/InputFSStream.h"
#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/MultiInputStream.h"
#include "basekit/iostreams/OutputFSStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "basekit/iostreams/OutputStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "basekit/iostreams/StreamErrors.h"
