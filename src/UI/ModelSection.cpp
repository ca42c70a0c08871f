#include "UI/ModelSection.h"

#include <QLocale>
#include <cmath>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "UI/AccessibleRoles.h"
#include "UI/BrandFonts.h"

namespace quendrix::ui {

QString megabytesText(std::int64_t bytes) {
  return QString::number(std::llround(static_cast<double>(bytes) / 1e6)) + " MB";
}

QString downloadProgressText(std::int64_t done, std::int64_t total) {
  const QLocale locale;
  const QString doneText = locale.formattedDataSize(done, 1, QLocale::DataSizeSIFormat);
  if (total <= 0) return doneText;
  const int percent = static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100));
  return doneText + " of " + locale.formattedDataSize(total, 1, QLocale::DataSizeSIFormat) + " (" +
         QString::number(percent) + "%)";
}

std::string currentLanguageCode() {
  const QLocale locale = QLocale::system();
  if (locale.language() == QLocale::C) return "en";
  return QLocale::languageToCode(locale.language()).toStdString();
}

ModelSection::ModelSection(AppViewModel& viewModel, std::string languageCode, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), models_(ModelCatalog::defaultCatalog().availableModels(languageCode)) {
  auto* stack = makeStack(this, 6, 14, 10);
  stack->addWidget(makeSectionTitle("Model"));
  auto* list = new QVBoxLayout;
  list->setSpacing(2);
  for (WhisperModel model : models_) {
    Row row{};
    row.button = new QPushButton(this);
    row.button->setProperty("kind", "modelRow");
    row.button->setObjectName(QString("modelRow.") + QString::fromUtf8(rawValue(model).data()));
    row.button->setCheckable(true);
    markAsRadioChoice(row.button);
    row.button->setAutoDefault(false);
    row.button->setFocusPolicy(Qt::StrongFocus);
    row.button->setCursor(Qt::PointingHandCursor);
    auto* layout = makeRow(8);
    layout->setContentsMargins(4, 3, 4, 3);
    row.button->setLayout(layout);
    row.radio = makeLabel({}, font(), Tone::primary, row.button);
    row.name = makeLabel(qs(displayName(model)), BrandFonts::body(12), Tone::primary, row.button);
    row.badgeGlyph = makeLabel({}, font(), Tone::primary, row.button);
    row.badgeText = makeLabel({}, BrandFonts::mono(10), Tone::secondary, row.button);
    row.progress = new QProgressBar(row.button);
    row.progress->setTextVisible(false);
    row.progress->setFixedSize(44, 4);
    for (QWidget* child : {static_cast<QWidget*>(row.radio), static_cast<QWidget*>(row.name),
                           static_cast<QWidget*>(row.badgeGlyph), static_cast<QWidget*>(row.badgeText),
                           static_cast<QWidget*>(row.progress)}) {
      child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    layout->addWidget(row.radio);
    layout->addWidget(row.name);
    layout->addStretch(1);
    layout->addSpacing(4);
    layout->addWidget(row.progress);
    layout->addWidget(row.badgeGlyph);
    layout->addWidget(row.badgeText);
    row.button->setMinimumHeight(row.name->sizeHint().height() + 8);
    QObject::connect(row.button, &QPushButton::clicked, this, [this, model] {
      viewModel_.setSelectedModel(model);
      refresh();  // the check mark of a row follows the selection even when nothing changed
    });
    list->addWidget(row.button);
    rows_.emplace(model, row);
  }
  stack->addLayout(list);
  // The download's line, with its Cancel beside it while it runs.
  auto* downloadRow = makeRow(8);
  downloadLine_ = makeWrappingLabel({}, BrandFonts::mono(10), Tone::secondary);
  downloadLine_->setObjectName("modelDownloadLine");
  cancelDownload_ = makeButton("Cancel", BrandFonts::body(11, QFont::Medium), false);
  cancelDownload_->setObjectName("cancelModelDownload");
  cancelDownload_->setAutoDefault(false);
  QObject::connect(cancelDownload_, &QPushButton::clicked, this, [this] {
    viewModel_.cancelModelDownload();
    refresh();
  });
  downloadRow->addWidget(downloadLine_, 1);
  downloadRow->addWidget(cancelDownload_, 0, Qt::AlignTop);
  stack->addLayout(downloadRow);
  QObject::connect(&Theme::instance(), &Theme::changed, this, &ModelSection::refresh);
  refresh();
}

void ModelSection::refreshModelStatuses() {
  std::map<WhisperModel, ModelDownloadStatus> statuses;
  for (WhisperModel model : models_) {
    if (TranscriptionPaths::isModelDownloaded(model)) {
      statuses[model] = {ModelDownloadStatus::Downloaded{TranscriptionPaths::modelOnDiskBytes(model)}};
    } else {
      statuses[model] = {ModelDownloadStatus::NeedsDownload{downloadSizeBytes(model)}};
    }
  }
  statuses_ = std::move(statuses);
  refresh();
}

QPushButton* ModelSection::row(WhisperModel model) const {
  auto found = rows_.find(model);
  return found == rows_.end() ? nullptr : found->second.button;
}

QString ModelSection::badgeText(WhisperModel model) const {
  auto found = rows_.find(model);
  return found == rows_.end() ? QString() : found->second.badgeText->text();
}

void ModelSection::refresh() {
  const auto& download = viewModel_.modelDownload();
  // A download that just ended changed what is on disk.
  if (downloading_ && !download) {
    downloading_ = false;
    refreshModelStatuses();
    return;
  }
  downloading_ = download.has_value();
  for (auto& [model, row] : rows_) refreshRow(model, row);
  const auto& failure = viewModel_.modelDownloadFailure();
  if (download) {
    downloadLine_->setText("Downloading " + qs(displayName(download->model)) + " \u2014 " +
                           downloadProgressText(download->bytesDone, download->bytesTotal));
    cancelDownload_->setAccessibleName("Cancel the download of " + qs(displayName(download->model)));
  } else if (failure) {
    downloadLine_->setText(qs(failure->message));
  }
  downloadLine_->setVisible(download || failure);
  cancelDownload_->setVisible(download.has_value());
}

void ModelSection::refreshRow(WhisperModel model, Row& row) {
  const Theme& theme = Theme::instance();
  const bool selected = viewModel_.selectedModel() == model;
  row.button->setChecked(selected);
  row.radio->setPixmap(glyphPixmap(selected ? Glyph::radioOn : Glyph::radioOff,
                                   theme.color(selected ? Tokens::accentPrimary : Tokens::textTertiary), 12));
  const auto& download = viewModel_.modelDownload();
  auto status = statuses_.find(model);
  QString accessibleStatus;
  row.progress->hide();
  row.badgeGlyph->show();
  if (download && download->model == model) {
    row.badgeGlyph->hide();
    row.progress->show();
    if (download->bytesTotal > 0) {
      row.progress->setRange(0, 1000);
      row.progress->setValue(static_cast<int>(std::clamp<std::int64_t>(download->bytesDone * 1000 / download->bytesTotal, 0, 1000)));
      const int percent = static_cast<int>(std::clamp<std::int64_t>(download->bytesDone * 100 / download->bytesTotal, 0, 100));
      row.badgeText->setText(QString::number(percent) + "%");
    } else {
      row.progress->setRange(0, 0);
      row.badgeText->setText({});
    }
    accessibleStatus = "downloading, " + downloadProgressText(download->bytesDone, download->bytesTotal);
  } else if (status == statuses_.end() || std::holds_alternative<ModelDownloadStatus::Checking>(status->second.value)) {
    row.badgeGlyph->hide();
    row.progress->setRange(0, 0);
    row.progress->show();
    row.badgeText->setText({});
    accessibleStatus = "checking";
  } else if (auto* done = std::get_if<ModelDownloadStatus::Downloaded>(&status->second.value)) {
    row.badgeGlyph->setPixmap(glyphPixmap(Glyph::check, QColor(0x34, 0xc7, 0x59), 10));
    row.badgeText->setText(QLocale().formattedDataSize(done->bytes, 1, QLocale::DataSizeSIFormat));
    accessibleStatus = "downloaded, " + row.badgeText->text();
  } else if (auto* needs = std::get_if<ModelDownloadStatus::NeedsDownload>(&status->second.value)) {
    row.badgeGlyph->setPixmap(glyphPixmap(Glyph::download, theme.color(Tokens::textSecondary), 10));
    row.badgeText->setText(megabytesText(needs->downloadBytes));
    accessibleStatus = "download " + row.badgeText->text();
  }
  row.button->setAccessibleName(qs(displayName(model)) + ", " + accessibleStatus);
}

}  // namespace quendrix::ui
