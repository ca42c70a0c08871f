#pragma once
// The model section: the models offered for the user's language, each with
// whether it is on disk (and its size there) or still to download (and the
// size of its download file), the selected one marked; the download under way
// with its bytes and percentage and a Cancel button, or the last download's
// failure in one sentence.
//
// Main thread only.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <map>
#include <variant>

#include "QuendrixCore/Transcription/WhisperModel.h"
#include "UI/PopoverContext.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

struct ModelDownloadStatus {
  struct Downloaded {
    std::int64_t bytes;
    friend bool operator==(const Downloaded&, const Downloaded&) = default;
  };
  struct NeedsDownload {
    std::int64_t downloadBytes;  // the size of the model's download file
    friend bool operator==(const NeedsDownload&, const NeedsDownload&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  std::variant<Downloaded, NeedsDownload, Checking> value = Checking{};
  friend bool operator==(const ModelDownloadStatus&, const ModelDownloadStatus&) = default;
};

// "78 MB": whole decimal megabytes.
QString megabytesText(std::int64_t bytes);
// "12.3 MB of 77.7 MB (16%)"; "12.3 MB" when the total is not known.
QString downloadProgressText(std::int64_t done, std::int64_t total);
// The language code the catalogue is asked with: the system locale's, "en"
// for the C locale.
std::string currentLanguageCode();

class ModelSection : public QWidget {
  Q_OBJECT
 public:
  ModelSection(AppViewModel& viewModel, std::string languageCode = currentLanguageCode(), QWidget* parent = nullptr);

  // Recomputes every model's status from the disk.
  void refreshModelStatuses();
  void refresh();

  const std::map<WhisperModel, ModelDownloadStatus>& modelStatuses() const { return statuses_; }
  const std::vector<WhisperModel>& models() const { return models_; }
  QPushButton* row(WhisperModel model) const;
  // The badge's text ("78 MB", "77.7 MB", "16%"), empty while checking.
  QString badgeText(WhisperModel model) const;
  QLabel* downloadLine() const { return downloadLine_; }
  QPushButton* cancelDownloadButton() const { return cancelDownload_; }

 private:
  struct Row {
    QPushButton* button;
    QLabel* radio;
    QLabel* name;
    QLabel* badgeGlyph;
    QLabel* badgeText;
    QProgressBar* progress;
  };
  void refreshRow(WhisperModel model, Row& row);

  AppViewModel& viewModel_;
  std::vector<WhisperModel> models_;
  std::map<WhisperModel, ModelDownloadStatus> statuses_;
  std::map<WhisperModel, Row> rows_;
  QLabel* downloadLine_;
  QPushButton* cancelDownload_;
  bool downloading_ = false;
};

}  // namespace quendrix::ui
