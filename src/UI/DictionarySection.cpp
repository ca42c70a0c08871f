#include "UI/DictionarySection.h"

#include "App/State/AppViewModel.h"
#include "UI/BrandFonts.h"
#include "UI/ErrorTexts.h"

namespace quendrix::ui {

QString trimSpacesKeepingNewlines(const QString& text) {
  auto isTrimmed = [](QChar c) { return c.isSpace() && c != '\n' && c != '\r' && c != QChar(0x2028) && c != QChar(0x2029) && c != QChar(0x85); };
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && isTrimmed(text[start])) ++start;
  while (end > start && isTrimmed(text[end - 1])) --end;
  return text.mid(start, end - start);
}

DictionarySection::DictionarySection(AppViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  auto* stack = makeStack(this, 8, 14, 10);
  auto* header = makeRow();
  header->addWidget(makeSectionTitle("Dictionary"));
  tag_ = new ElidedLabel({}, BrandFonts::mono(10), Tone::tertiary);
  tag_->setObjectName("dictionaryProfileTag");
  header->addWidget(tag_);
  header->addStretch(1);
  count_ = makeLabel({}, BrandFonts::mono(10), Tone::secondary);
  count_->setObjectName("dictionaryCount");
  header->addWidget(count_);
  stack->addLayout(header);

  list_ = new QScrollArea(this);
  list_->setObjectName("dictionaryList");
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setWidgetResizable(true);
  list_->setFocusPolicy(Qt::NoFocus);
  listContent_ = new QWidget;
  listContent_->setObjectName("popoverContent");
  rows_ = makeStack(listContent_, 4, 0, 0);
  list_->setWidget(listContent_);
  stack->addWidget(list_);
  hint_ = makeWrappingLabel("No replacements yet. Add one below \u2014 for example, \u201Cnext js\u201D \u2192 \u201CNext.js\u201D.",
                            BrandFonts::body(11), Tone::secondary);
  hint_->setObjectName("dictionaryHint");
  stack->addWidget(hint_);

  auto* addRow = makeRow(6);
  pattern_ = new QLineEdit(this);
  pattern_->setObjectName("dictionaryPattern");
  pattern_->setPlaceholderText("pattern");
  pattern_->setAccessibleName("Dictionary pattern");
  pattern_->setFont(BrandFonts::mono(11));
  addRow->addWidget(pattern_, 1);
  addRow->addWidget(makeLabel("\u2192", BrandFonts::mono(11), Tone::tertiary));
  replacement_ = new QLineEdit(this);
  replacement_->setObjectName("dictionaryReplacement");
  replacement_->setPlaceholderText("replacement");
  replacement_->setAccessibleName("Dictionary replacement");
  replacement_->setFont(BrandFonts::body(11));
  addRow->addWidget(replacement_, 1);
  add_ = makeButton("Add", BrandFonts::body(11, QFont::Medium), false);
  add_->setObjectName("dictionaryAdd");
  add_->setAccessibleName("Add dictionary entry");
  addRow->addWidget(add_);
  stack->addLayout(addRow);
  error_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::strong);
  error_->setObjectName("dictionaryError");
  error_->hide();
  stack->addWidget(error_);

  auto updateAdd = [this] { add_->setEnabled(!trimSpacesKeepingNewlines(pattern_->text()).isEmpty()); };
  QObject::connect(pattern_, &QLineEdit::textChanged, this, updateAdd);
  QObject::connect(add_, &QPushButton::clicked, this, &DictionarySection::addEntry);
  QObject::connect(&Theme::instance(), &Theme::changed, this, &DictionarySection::rebuildEntries);
  QObject::connect(pattern_, &QLineEdit::returnPressed, this, &DictionarySection::addEntry);
  QObject::connect(replacement_, &QLineEdit::returnPressed, this, &DictionarySection::addEntry);
  updateAdd();
  refresh();
}

void DictionarySection::addEntry() {
  const QString pattern = trimSpacesKeepingNewlines(pattern_->text());
  if (pattern.isEmpty()) return;
  auto added = viewModel_.addDictionaryEntry(pattern.toStdString(), replacement_->text().toStdString());
  if (added) {
    pattern_->clear();
    replacement_->clear();
    error_->hide();
    error_->clear();
  } else {
    error_->setText(storeErrorText(added.error()));
    error_->show();
  }
}

QList<QPushButton*> DictionarySection::removeButtons() const {
  QList<QPushButton*> buttons;
  for (int i = 0; i < rows_->count(); ++i) {
    if (QWidget* row = rows_->itemAt(i)->widget()) {
      if (auto* button = row->findChild<QPushButton*>("dictionaryRemove")) buttons.append(button);
    }
  }
  return buttons;
}

void DictionarySection::rebuildEntries() {
  QList<QWidget*> leaving;
  for (int i = 0; i < rows_->count(); ++i) leaving.append(rows_->itemAt(i)->widget());
  clearLayout(rows_);
  const Theme& theme = Theme::instance();
  for (const DictionaryEntry& entry : shown_) {
    auto* row = new QWidget(listContent_);
    auto* layout = makeRow();
    row->setLayout(layout);
    const QString pattern = QString::fromStdString(entry.pattern);
    const QString replacement = QString::fromStdString(entry.replacement);
    auto* patternLabel = new ElidedLabel(pattern, BrandFonts::mono(11), Tone::primary);
    patternLabel->setObjectName("dictionaryEntryPattern");
    layout->addWidget(patternLabel, 0, Qt::AlignBaseline);
    layout->addWidget(makeLabel("\u2192", BrandFonts::mono(11), Tone::tertiary), 0, Qt::AlignBaseline);
    auto* replacementLabel = new ElidedLabel(replacement, BrandFonts::body(11, QFont::Medium), Tone::primary);
    replacementLabel->setObjectName("dictionaryEntryReplacement");
    layout->addWidget(replacementLabel, 0, Qt::AlignBaseline);
    layout->addStretch(1);
    QPushButton* remove = makeButton({}, BrandFonts::body(9), true, Tone::secondary);
    remove->setObjectName("dictionaryRemove");
    remove->setIcon(QIcon(glyphPixmap(Glyph::xmark, theme.color(Tokens::textSecondary), 9)));
    remove->setIconSize(QSize(9, 9));
    remove->setAccessibleName("Remove " + pattern + " \u2192 " + replacement);
    const Uuid id = entry.id;
    QObject::connect(remove, &QPushButton::clicked, this, [this, id] { viewModel_.removeDictionaryEntry(id); });
    layout->addWidget(remove);
    rows_->addWidget(row);
  }
  QList<QWidget*> rows;
  for (int i = 0; i < rows_->count(); ++i) rows.append(rows_->itemAt(i)->widget());
  placeRowsInTabOrder(rows, pattern_, leaving);
}

void DictionarySection::refresh() {
  const auto& entries = viewModel_.dictionaryEntries();
  tag_->setFullText("(" + QString::fromStdString(viewModel_.currentProfile().name) + ")");
  tag_->setVisible(viewModel_.profiles().size() >= 2);
  count_->setText(QString::number(entries.size()));
  if (entries != shown_) {
    shown_ = entries;
    rebuildEntries();
  }
  const bool empty = entries.empty();
  list_->setVisible(!empty);
  hint_->setVisible(empty);
  // The list grows with its entries up to 120 px, then scrolls.
  listContent_->adjustSize();
  int height = 0;
  for (int i = 0; i < rows_->count(); ++i) {
    if (QWidget* row = rows_->itemAt(i)->widget()) height += row->sizeHint().height();
  }
  height += std::max(0, rows_->count() - 1) * rows_->spacing();
  list_->setFixedHeight(std::min(height, 120));
}

}  // namespace quendrix::ui
