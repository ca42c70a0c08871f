#include "UI/UserInterface.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "App/AppContainer.h"
#include "App/Bridge/RephrasePipeline.h"
#include "App/QtMainExecutor.h"
#include "App/Services/SoftwareUpdater.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "UI/BrandFonts.h"
#include "UI/Theme.h"
#include "UI/TrayIcon.h"

namespace quendrix::ui {

struct UserInterface::Parts {
  explicit Parts(AppContainer& c) : container(c) {}
  AppContainer& container;
  QtMainExecutor executor;
  AppearanceWatcher appearance;
  std::unique_ptr<TrayPopover> tray;
};

UserInterface::UserInterface(AppContainer& container) : parts_(std::make_unique<Parts>(container)) {
  BrandFonts::registerAll();
  QApplication::setFont(BrandFonts::body(13));
  PopoverContext context{container.viewModel(), container.permissions(), container.shortcuts(),
                         &container.hotkeyBridge(), RephrasePipeline::defaultProviderFactory(parts_->executor, CurlLLMLoaders::standard())};
  context.sessionRoutes = container.sessionDescription();
  context.commandHint = container.commandHint();
  if (container.offersDesktopShortcut()) context.addDesktopShortcut = [&container] { return container.addDesktopShortcut(); };
  parts_->tray = std::make_unique<TrayPopover>(std::move(context));
  container.setUpdateNotification([tray = parts_->tray.get()](const UpdateNotice& notice) {
    const QString page = QString::fromStdString(notice.releasePage);
    tray->showNotification("Quendrix " + QString::fromStdString(notice.version) + " is available", page,
                           [page] { QDesktopServices::openUrl(QUrl(page)); });
  });
  // Without a tray the window is the only way in. Started at login, the
  // panel's tray is often not up yet: give it a few seconds first.
  parts_->tray->openWindowUnlessTrayAppears(std::chrono::seconds(5));
}

UserInterface::~UserInterface() {
  // The tray goes with us; the container may still hear of an update.
  parts_->container.setUpdateNotification({});
}

void UserInterface::showPopover() { parts_->tray->showPopover(); }

}  // namespace quendrix::ui
