#include "UI/UserInterface.h"

#include <QApplication>

#include "App/AppContainer.h"
#include "App/QtMainExecutor.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "QuendrixCore/Rephrase/AnthropicProvider.h"
#include "QuendrixCore/Rephrase/GroqProvider.h"
#include "QuendrixCore/Rephrase/OpenAIProvider.h"
#include "UI/BrandFonts.h"
#include "UI/Theme.h"
#include "UI/TrayIcon.h"

namespace quendrix::ui {

// Providers for the rephrase panel's connection test, answering on the
// main thread.
ProviderFactory standardProviderFactory(Executor& main) {
  return [&main](LLMProviderID id) -> std::unique_ptr<LLMProvider> {
    switch (id) {
      case LLMProviderID::groq: return std::make_unique<GroqProvider>(main, CurlLLMLoaders::standard());
      case LLMProviderID::openai: return std::make_unique<OpenAIProvider>(main, CurlLLMLoaders::standard());
      case LLMProviderID::anthropic: return std::make_unique<AnthropicProvider>(main, CurlLLMLoaders::standard());
    }
    return nullptr;
  };
}

struct UserInterface::Parts {
  QtMainExecutor executor;
  AppearanceWatcher appearance;
  std::unique_ptr<TrayPopover> tray;
};

UserInterface::UserInterface(AppContainer& container) : parts_(std::make_unique<Parts>()) {
  BrandFonts::registerAll();
  QApplication::setFont(BrandFonts::body(13));
  PopoverContext context{container.viewModel(), container.permissions(), container.shortcuts(),
                         &container.hotkeyBridge(), standardProviderFactory(parts_->executor)};
  parts_->tray = std::make_unique<TrayPopover>(std::move(context));
  // Without a tray the window is the only way in: open it at once.
  if (!parts_->tray->hasTray()) parts_->tray->showPopover();
}

UserInterface::~UserInterface() = default;

void UserInterface::showPopover() { parts_->tray->showPopover(); }

}  // namespace quendrix::ui
