/*
 * Keeps the page's dialog in step with its window: created and sized in OnCreate, resized and
 * activated while it exists, and gone after OnDestroy or the destructor.
 */
#include "installer/AppInfoPage.h"

#include "installer/AppInfoPageImpl.h"

AppInfoPage::AppInfoPage(Platform::UiThreadQueue& window) : window_(window) {}

AppInfoPage::~AppInfoPage() { DestroyAppInfoPageImpl(); }

std::unique_ptr<AppInfoPageImpl> AppInfoPage::MakeDialog() {
  return std::make_unique<AppInfoPageImpl>(this, window_);
}

int AppInfoPage::OnCreate(int width, int height) { return CreateAppInfoPageImpl(width, height) ? 0 : -1; }

int AppInfoPage::CreateAppInfoPageImpl(int width, int height) {
  std::unique_ptr<AppInfoPageImpl> dialog = MakeDialog();
  // A dialog that fails to initialize is dropped before it reaches dialog_, so OnCreate returns -1
  // and later calls find null.
  if (!dialog || !dialog->OnInitDialog()) return 0;
  dialog_ = std::move(dialog);
  dialog_->OnSize(width, height);
  return 1;
}

void AppInfoPage::OnSize(int width, int height) {
  if (dialog_) dialog_->OnSize(width, height);
}

void AppInfoPage::OnDestroy() { DestroyAppInfoPageImpl(); }

void AppInfoPage::DestroyAppInfoPageImpl() { dialog_.reset(); }

void AppInfoPage::Activate() {
  if (dialog_) dialog_->Activate();
}
