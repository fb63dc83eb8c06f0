#include "soloframe/Transport/StudyTransport.h"

StudyTransport::~StudyTransport() = default;

void StudyTransport::SendAuditLogMessage(const ACE_CString&) {}
