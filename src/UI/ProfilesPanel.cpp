#include "UI/ProfilesPanel.h"

#include "App/State/AppViewModel.h"
#include "UI/BrandFonts.h"
#include "UI/ErrorTexts.h"

namespace quendrix::ui {

ProfilesPanel::ProfilesPanel(AppViewModel& viewModel, QWidget* parent) : PanelChrome(parent), viewModel_(viewModel) {
  setObjectName("profilesPanel");
  QVBoxLayout* stack = this->stack();
  stack->addWidget(makePanelHeaderRow("Profiles", "Each profile pairs a hotkey with a model."));
  rows_ = new QVBoxLayout;
  rows_->setSpacing(8);
  stack->addLayout(rows_);

  auto* addRow = makeRow(6);
  name_ = new QLineEdit(this);
  name_->setObjectName("profileNameField");
  name_->setPlaceholderText("New profile name");
  name_->setAccessibleName("New profile name");
  name_->setFont(BrandFonts::body(11));
  addRow->addWidget(name_, 1);
  add_ = makeButton("Add", BrandFonts::body(11, QFont::Medium), false);
  add_->setObjectName("profileAdd");
  add_->setAccessibleName("Add profile");
  addRow->addWidget(add_);
  stack->addLayout(addRow);
  error_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::strong);
  error_->setObjectName("profilesError");
  error_->hide();
  stack->addWidget(error_);

  auto updateAdd = [this] { add_->setEnabled(!name_->text().trimmed().isEmpty()); };
  QObject::connect(name_, &QLineEdit::textChanged, this, updateAdd);
  QObject::connect(add_, &QPushButton::clicked, this, &ProfilesPanel::addProfile);
  QObject::connect(name_, &QLineEdit::returnPressed, this, &ProfilesPanel::addProfile);
  QObject::connect(&Theme::instance(), &Theme::changed, this, &ProfilesPanel::rebuildRows);
  updateAdd();
  refresh();
}

void ProfilesPanel::showError(const QString& text) {
  error_->setText(text);
  error_->show();
}

void ProfilesPanel::addProfile() {
  const QString name = name_->text().trimmed();
  if (name.isEmpty()) return;
  auto added = viewModel_.addProfile(name.toStdString());
  if (added) {
    name_->clear();
    error_->clear();
    error_->hide();
  } else {
    showError(storeErrorText(added.error()));
  }
}

QList<QWidget*> ProfilesPanel::rows() const {
  QList<QWidget*> rows;
  for (int i = 0; i < rows_->count(); ++i) {
    if (QWidget* row = rows_->itemAt(i)->widget()) rows.append(row);
  }
  return rows;
}

void ProfilesPanel::rebuildRows() {
  const QList<QWidget*> leaving = rows();
  clearLayout(rows_);
  const bool onlyOne = shownProfiles_.size() <= 1;
  for (const Profile& profile : shownProfiles_) {
    const bool active = profile.id == shownActive_;
    const QString name = QString::fromStdString(profile.name);
    auto* row = new QWidget(this);
    row->setObjectName("profileRow");
    auto* layout = makeRow();
    row->setLayout(layout);
    auto* nameLabel = new ElidedLabel(name, BrandFonts::body(12, active ? QFont::DemiBold : QFont::Normal), Tone::primary);
    nameLabel->setObjectName("profileName");
    layout->addWidget(nameLabel);
    if (active) {
      QLabel* tag = makeLabel("active", BrandFonts::mono(9), Tone::tertiary);
      tag->setObjectName("profileActiveTag");
      layout->addWidget(tag);
    }
    layout->addStretch(1);
    const Uuid id = profile.id;
    if (!active) {
      QPushButton* use = makeButton("Use", BrandFonts::body(11), true);
      use->setObjectName("profileUse");
      use->setAccessibleName("Use profile " + name);
      QObject::connect(use, &QPushButton::clicked, this, [this, id] { viewModel_.setActiveProfile(id); });
      layout->addWidget(use);
    }
    // The only profile cannot go (the store would put a fresh "Default" in its place).
    if (!ProfileStore::isDefaultProfile(profile) && !onlyOne) {
      QPushButton* remove = makeButton({}, BrandFonts::body(10), true, Tone::secondary);
      remove->setObjectName("profileDelete");
      remove->setIcon(QIcon(glyphPixmap(Glyph::trash, Theme::instance().color(Tokens::textSecondary), 10)));
      remove->setIconSize(QSize(10, 10));
      remove->setAccessibleName("Delete profile " + name);
      QObject::connect(remove, &QPushButton::clicked, this, [this, id] {
        auto removed = viewModel_.removeProfile(id);
        if (!removed) showError(storeErrorText(removed.error()));
      });
      layout->addWidget(remove);
    }
    rows_->addWidget(row);
  }
  placeRowsInTabOrder(rows(), name_, leaving);
}

void ProfilesPanel::refresh() {
  if (viewModel_.profiles() == shownProfiles_ && viewModel_.activeProfileID() == shownActive_) return;
  shownProfiles_ = viewModel_.profiles();
  shownActive_ = viewModel_.activeProfileID();
  rebuildRows();
}

}  // namespace quendrix::ui
