#pragma once

#include <QPointer>
#include <QRectF>
#include <QWidget>

namespace tessaray {

// The stage between header and dock: it centres the phone's bezel at the picture's aspect and
// lays the rim and the mirror inside the bezel, `bezelPad` points in.
class MirrorStageView final : public QWidget {
    Q_OBJECT

public:
    explicit MirrorStageView(QWidget* parent = nullptr);

    QPointer<QWidget> bezel;
    QPointer<QWidget> rim;
    QPointer<QWidget> metalView;
    double aspect = 6.0 / 13.0;
    double bezelPad = 2.5;

    // The bezel's rectangle in a stage of `bounds`: the full height or the full width at the
    // aspect (at least 0.01), centred.
    static QRectF bezelRect(const QSizeF& bounds, double aspect);
    // `bezel` inset by `pad` on every side, never below 0 wide or high, in the bezel's coordinates.
    static QRectF insetRect(const QSizeF& bezel, double pad);

    // Places bezel, rim and mirror; nothing without a bezel or in a stage of 1 point or less.
    void layoutStage();

    QSize sizeHint() const override { return {0, 0}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace tessaray
