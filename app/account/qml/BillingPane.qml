import QtQuick
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit
import Kelvo.Account

// The plan, its seats and the invoices, exactly as the server reports them. Takes no space
// before the answer, and none at all when the request failed.
ColumnLayout {
    id: pane

    required property Workspace workspace
    readonly property AppLocalizations l10n: KitRules.l10n(pane.workspace.arabic)
    readonly property BillingModel model: billing

    objectName: "billingPane"
    visible: billing.loaded
    spacing: 12

    BillingModel {
        id: billing
        workspace: pane.workspace
    }

    SectionHeading {
        Layout.fillWidth: true
        title: pane.l10n.billingTitle
    }
    StyledText {
        objectName: "billingSeats"
        Layout.fillWidth: true
        text: billing.seatLine
    }
    RowGroup {
        Layout.fillWidth: true
        visible: billing.invoices.length > 0
        // qmllint disable unqualified
        Repeater {
            model: billing.invoices
            delegate: ListRow {
                id: invoiceRow
                required property var modelData
                title: invoiceRow.modelData.number
                subtitle: invoiceRow.modelData.detail
                status: Component {
                    StatusPill {
                        label: invoiceRow.modelData.status
                        tone: invoiceRow.modelData.tone
                    }
                }
            }
        }
        // qmllint enable unqualified
    }
}
