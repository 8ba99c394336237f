import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Layouts
import Kelvo.Core
import Kelvo.Kit

// "Add a person": a member and whether they may also control; the grant lasts 30 days.
C.Dialog {
    id: dialog

    property bool arabic: false
    property var members: []
    property string preselected
    readonly property AppLocalizations t: KitRules.l10n(dialog.arabic)
    readonly property kelvoTheme theme: KelvoStyle.theme

    property int chosen: -1
    property bool control: false

    signal added(string memberId, bool control)

    // Starts each time on the preselected member with control off.
    function openFresh() {
        dialog.chosen = -1
        for (let i = 0; i < dialog.members.length; ++i)
            if (dialog.members[i].id === dialog.preselected)
                dialog.chosen = i
        dialog.control = false
        dialog.open()
    }

    objectName: "addPersonDialog"
    modal: true
    title: dialog.t.uaAddPerson
    x: dialog.parent ? (dialog.parent.width - dialog.width) / 2 : 0
    y: dialog.parent ? (dialog.parent.height - dialog.height) / 2 : 0
    padding: 24
    width: 440 + 2 * dialog.padding

    background: Rectangle {
        color: dialog.theme.scheme.surface
        radius: dialog.theme.cardRadius
    }
    header: StyledText {
        LayoutMirroring.enabled: dialog.arabic
        padding: 24
        bottomPadding: 0
        text: dialog.title
        textStyle: dialog.theme.text.headlineSmall
        Accessible.role: Accessible.Heading
    }
    contentItem: ColumnLayout {
        LayoutMirroring.enabled: dialog.arabic
        LayoutMirroring.childrenInherit: true
        spacing: 12
        StyledText { text: dialog.t.uaPerson; textStyle: dialog.theme.text.labelLarge }
        C.ComboBox {
            objectName: "addPersonMember"
            Layout.fillWidth: true
            model: dialog.members
            textRole: "name"
            valueRole: "id"
            currentIndex: dialog.chosen
            Accessible.name: dialog.t.uaPerson
            onActivated: (index) => dialog.chosen = index
        }
        C.CheckBox {
            objectName: "addPersonControl"
            text: dialog.t.uaCanAlsoControl
            checked: dialog.control
            onToggled: dialog.control = checked
        }
        StyledText {
            Layout.fillWidth: true
            text: dialog.t.uaThirtyDays
            textStyle: dialog.theme.text.bodySmall
            color: dialog.theme.onSurfaceMuted
            wrapMode: Text.Wrap
        }
    }
    footer: Item {
        LayoutMirroring.enabled: dialog.arabic
        LayoutMirroring.childrenInherit: true
        implicitHeight: buttons.implicitHeight + 24
        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 8
            Item { Layout.fillWidth: true }
            KelvoButton {
                objectName: "addPersonCancel"
                kind: KelvoButton.Kind.Text
                text: dialog.t.cancel
                onClicked: dialog.close()
            }
            KelvoButton {
                objectName: "addPersonAdd"
                text: dialog.t.uaAdd
                enabled: dialog.chosen >= 0 && dialog.chosen < dialog.members.length
                onClicked: {
                    dialog.added(dialog.members[dialog.chosen].id, dialog.control)
                    dialog.close()
                }
            }
        }
    }
}
