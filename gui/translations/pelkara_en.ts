<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
    <context>
        <name>AboutDialog</name>
        <message>
            <source>バージョン情報 Pelkara</source>
            <translation>About Pelkara</translation>
        </message>
    </context>
    <context>
        <name>ControlPanel</name>
        <message>
            <source>動作条件</source>
            <translation>Conditions</translation>
        </message>
        <message>
            <source>.ini ファイル選択</source>
            <translation>Choose the .ini file</translation>
        </message>
        <message>
            <source>__</source>
            <translation>__</translation>
        </message>
        <message>
            <source>トレース最下行表示</source>
            <translation>Scroll the trace to its last line</translation>
        </message>
        <message>
            <source>メッセージ</source>
            <translation>Messages</translation>
        </message>
        <message>
            <source>.sml ファイル選択</source>
            <translation>Choose the .sml file</translation>
        </message>
        <message>
            <source>○</source>
            <translation>○</translation>
        </message>
        <message>
            <source>.sml ファイル再読込</source>
            <translation>Reload the .sml file</translation>
        </message>
        <message>
            <source>シーケンス</source>
            <translation>Sequence</translation>
        </message>
        <message>
            <source>.ssl ファイル選択</source>
            <translation>Choose the .ssl file</translation>
        </message>
        <message>
            <source>.ssl ファイル再読込</source>
            <translation>Reload the .ssl file</translation>
        </message>
        <message>
            <source>実行セクション選択</source>
            <translation>Section of the .ini file to run</translation>
        </message>
        <message>
            <source>送信デバイスＩＤ指定</source>
            <translation>Device ID to send to</translation>
        </message>
        <message>
            <source>実行スクリプト選択</source>
            <translation>Scenario program to run</translation>
        </message>
        <message>
            <source>Start</source>
            <translation>Start</translation>
        </message>
        <message>
            <source>シミュレーション開始/終了</source>
            <translation>Start/stop the simulation</translation>
        </message>
        <message>
            <source>Connect</source>
            <translation>Connect</translation>
        </message>
        <message>
            <source>TCP/IP 接続/切断</source>
            <translation>TCP/IP connect/disconnect</translation>
        </message>
        <message>
            <source>Select</source>
            <translation>Select</translation>
        </message>
        <message>
            <source>HSMS Select</source>
            <translation>HSMS Select</translation>
        </message>
        <message>
            <source>Deselect</source>
            <translation>Deselect</translation>
        </message>
        <message>
            <source>HSMS Deselect</source>
            <translation>HSMS Deselect</translation>
        </message>
        <message>
            <source>シナリオ</source>
            <translation>Scenario</translation>
        </message>
        <message>
            <source>＞</source>
            <translation>&gt;</translation>
        </message>
        <message>
            <source>スクリプト開始</source>
            <translation>Run the scenario</translation>
        </message>
        <message>
            <source>□</source>
            <translation>□</translation>
        </message>
        <message>
            <source>スクリプト終了</source>
            <translation>Stop the scenario</translation>
        </message>
        <message>
            <source>||</source>
            <translation>||</translation>
        </message>
        <message>
            <source>スクリプト一時停止</source>
            <translation>Pause the scenario</translation>
        </message>
        <message>
            <source>&gt;|</source>
            <translation>&gt;|</translation>
        </message>
        <message>
            <source>スクリプト１行実行</source>
            <translation>Run one statement</translation>
        </message>
        <message>
            <source>動作条件ファイル (*.ini)</source>
            <translation>Operating-condition files (*.ini)</translation>
        </message>
        <message>
            <source>SECS メッセージ定義ファイル (*.sml *.csv)</source>
            <translation>SECS message definition files (*.sml *.csv)</translation>
        </message>
        <message>
            <source>シーケンス定義ファイル (*.ssl)</source>
            <translation>Scenario files (*.ssl)</translation>
        </message>
        <message>
            <source>動作条件ファイルの選択</source>
            <translation>Choose the operating-condition file</translation>
        </message>
        <message>
            <source>SECS メッセージ定義ファイルの選択</source>
            <translation>Choose the SECS message definition file</translation>
        </message>
        <message>
            <source>シーケンス定義ファイルの選択</source>
            <translation>Choose the scenario file</translation>
        </message>
        <message>
            <source>シミュレーション開始処理でエラーが発生しました</source>
            <translation>The simulation could not be started</translation>
        </message>
        <message>
            <source>

    SECS 通信条件設定ファイル (.ini) が指定されていません</source>
            <translation>

    No SECS operating-condition file (.ini) is given</translation>
        </message>
        <message>
            <source>

    シミュレーション開始処理でエラーが発生しました</source>
            <translation>

    The simulation could not be started</translation>
        </message>
        <message>
            <source>Connect できませんでした (%d)</source>
            <translation>Could not connect (%d)</translation>
        </message>
        <message>
            <source>Connect 処理でエラーが発生しました (%d)</source>
            <translation>Error while connecting (%d)</translation>
        </message>
        <message>
            <source>指定 DeviceID (0x%04x) は処理対象ではありません (%d)</source>
            <translation>DeviceID (0x%04x) is not for service (%d)</translation>
        </message>
        <message>
            <source>指定メッセージを送信するタイミングではありません (%d)</source>
            <translation>Illegal timing for specified message (%d)</translation>
        </message>
        <message>
            <source>指定 SessionID (0x%04x) は Select されていません (%d)</source>
            <translation>SessionID (0x%04x) is not selected (%d)</translation>
        </message>
        <message>
            <source>Separate 処理でエラーが発生しました (%d)</source>
            <translation>Error while separating (%d)</translation>
        </message>
        <message>
            <source>指定 SessionID (0x%04x) は既に Select されています (%d)</source>
            <translation>SessionID (0x%04x) is already selected (%d)</translation>
        </message>
        <message>
            <source>Select 処理でエラーが発生しました (%d)</source>
            <translation>Error while selecting (%d)</translation>
        </message>
        <message>
            <source>指定 DeviceID (0x%04x) は Select されていません (%d)</source>
            <translation>DeviceID (0x%04x) is not selected (%d)</translation>
        </message>
        <message>
            <source>Deselect 処理でエラーが発生しました (%d)</source>
            <translation>Error while deselecting (%d)</translation>
        </message>
        <message>
            <source>関数の先頭位置取得処理でエラーが発生しました (%d)</source>
            <translation>Could not find the start of the program (%d)</translation>
        </message>
        <message>
            <source>SECS メッセージ定義ファイルの再読込処理でエラーが発生しました (%d)</source>
            <translation>Could not reload the SECS message definition file (%d)</translation>
        </message>
        <message>
            <source>シーケンス定義ファイルの再読込処理でエラーが発生しました (%d)</source>
            <translation>Could not reload the scenario file (%d)</translation>
        </message>
        <message>
            <source>シーケンスの開始処理でエラーが発生しました (%d)</source>
            <translation>Could not start the scenario (%d)</translation>
        </message>
        <message>
            <source>

    SECS 通信初期化エラー</source>
            <translation>

    SECS communication initialisation error</translation>
        </message>
        <message>
            <source>

    メッセージ定義ファイル・エラー</source>
            <translation>

    Message definition file error</translation>
        </message>
        <message>
            <source>

    Host/Equip 指定が .ini の SECSMODE 指定と合致していません</source>
            <translation>

    Host/Equip does not match SECSMODE of the .ini file</translation>
        </message>
        <message>
            <source>

    シミュレータ情報テーブル割付エラー</source>
            <translation>

    Could not allocate the simulator information table</translation>
        </message>
        <message>
            <source>

    シナリオ・シーケンス定義ファイル・エラー</source>
            <translation>

    Scenario file error</translation>
        </message>
        <message>
            <source>

    メッセージ・テーブル作成エラー</source>
            <translation>

    Could not build the message table</translation>
        </message>
        <message>
            <source>

    メッセージ項目テーブル作成エラー</source>
            <translation>

    Could not build the message item table</translation>
        </message>
        <message>
            <source>

    シナリオ・プログラム・テーブル作成エラー</source>
            <translation>

    Could not build the scenario program table</translation>
        </message>
        <message>
            <source>

    前回接続時の終了処理が完了していません</source>
            <translation>

    The last session has not finished closing</translation>
        </message>
        <message>
            <source>

    メモリ割付エラー</source>
            <translation>

    Out of memory</translation>
        </message>
        <message>
            <source>

    SECS 通信条件設定ファイル (.ini) を読み込めません</source>
            <translation>

    Cannot read the SECS operating-condition file (.ini)</translation>
        </message>
        <message>
            <source>ファイルが見つかりません: %1

前のファイルに戻しました: %2</source>
            <translation>File not found: %1

The previous file is kept: %2</translation>
        </message>
        <message>
            <source>(なし)</source>
            <translation>(none)</translation>
        </message>
    </context>
    <context>
        <name>Dialogs</name>
        <message>
            <source>キャンセル</source>
            <translation>Cancel</translation>
        </message>
        <message>
            <source>送信</source>
            <translation>Send</translation>
        </message>
    </context>
    <context>
        <name>EditDialog</name>
        <message>
            <source>メッセージ編集</source>
            <translation>Edit message item</translation>
        </message>
        <message>
            <source>項目名称   : </source>
            <translation>Item name  : </translation>
        </message>
        <message>
            <source>形式コード : </source>
            <translation>Format     : </translation>
        </message>
        <message>
            <source>設定個数   :</source>
            <translation>Count      :</translation>
        </message>
        <message>
            <source>項目値     :</source>
            <translation>Value      :</translation>
        </message>
        <message>
            <source>設定</source>
            <translation>Set</translation>
        </message>
        <message>
            <source>キャンセル</source>
            <translation>Cancel</translation>
        </message>
    </context>
    <context>
        <name>ErrorListWindow</name>
        <message>
            <source>エラーコードリスト</source>
            <translation>Error code list</translation>
        </message>
    </context>
    <context>
        <name>ExTraceWindow</name>
        <message>
            <source>送受信メッセージ ヘッダ(&amp;M)</source>
            <translation>Message headers sent and received(&amp;M)</translation>
        </message>
        <message>
            <source>送受信メッセージ データ リスト(&amp;L)</source>
            <translation>Message data as a list(&amp;L)</translation>
        </message>
        <message>
            <source>送受信メッセージ データ 16進数&amp;(&amp;H)</source>
            <translation>Message data in hexadecimal(&amp;H)</translation>
        </message>
        <message>
            <source>シナリオ実行スクリプト行 等(&amp;T)</source>
            <translation>Scenario script lines etc.(&amp;T)</translation>
        </message>
        <message>
            <source>HSMS TCP/IP 通信制御(&amp;N)</source>
            <translation>HSMS TCP/IP connection control(&amp;N)</translation>
        </message>
        <message>
            <source>HSMS 制御メッセージ送受信(&amp;C)</source>
            <translation>HSMS control messages sent and received(&amp;C)</translation>
        </message>
        <message>
            <source>SECS-1 制御コード送受信(&amp;1)</source>
            <translation>SECS-I control codes sent and received(&amp;1)</translation>
        </message>
        <message>
            <source>S9Fx 自動送信(&amp;9)</source>
            <translation>S9Fx sent automatically(&amp;9)</translation>
        </message>
        <message>
            <source>T1 - T8 タイムアウト発生(&amp;O)</source>
            <translation>T1 - T8 time-outs(&amp;O)</translation>
        </message>
        <message>
            <source>通信異常(&amp;E)</source>
            <translation>Communication errors(&amp;E)</translation>
        </message>
        <message>
            <source>その他(&amp;Z)</source>
            <translation>Others(&amp;Z)</translation>
        </message>
        <message>
            <source>ファイル(&amp;F)</source>
            <translation>&amp;File</translation>
        </message>
        <message>
            <source>終了(&amp;X)</source>
            <translation>E&amp;xit</translation>
        </message>
        <message>
            <source>表示(&amp;V)</source>
            <translation>&amp;View</translation>
        </message>
        <message>
            <source>トレース表示(&amp;T)</source>
            <translation>&amp;Trace display</translation>
        </message>
        <message>
            <source>表示クリア(&amp;C)</source>
            <translation>&amp;Clear</translation>
        </message>
        <message>
            <source>最終行表示(&amp;B)</source>
            <translation>Last line(&amp;B)</translation>
        </message>
    </context>
    <context>
        <name>MainFrame</name>
        <message>
            <source>ファイル(&amp;F)</source>
            <translation>&amp;File</translation>
        </message>
        <message>
            <source>アプリケーションの終了(&amp;X)</source>
            <translation>E&amp;xit</translation>
        </message>
        <message>
            <source>表示(&amp;V)</source>
            <translation>&amp;View</translation>
        </message>
        <message>
            <source>通信トレース表示クリア(&amp;C)</source>
            <translation>&amp;Clear the trace</translation>
        </message>
        <message>
            <source>通信トレース最終行表示(&amp;B)</source>
            <translation>Trace last line(&amp;B)</translation>
        </message>
        <message>
            <source>List表示(&amp;L)</source>
            <translation>&amp;List display</translation>
        </message>
        <message>
            <source>Hexa表示(&amp;H)</source>
            <translation>&amp;Hexa display</translation>
        </message>
        <message>
            <source>List Hexa Mix 表示(&amp;M)</source>
            <translation>List Hexa &amp;Mix display</translation>
        </message>
        <message>
            <source>スクリプトトレース表示(&amp;T)</source>
            <translation>Script &amp;trace display</translation>
        </message>
        <message>
            <source>拡張通信トレース表示(&amp;X)</source>
            <translation>E&amp;xtended communication trace</translation>
        </message>
        <message>
            <source>表示機能一時停止(&amp;Q)</source>
            <translation>Pause display functions(&amp;Q)</translation>
        </message>
        <message>
            <source>トレースファイル出力(&amp;F)</source>
            <translation>Trace &amp;file output</translation>
        </message>
        <message>
            <source>スクリプト実行リアルタイム表示(&amp;R)</source>
            <translation>Scenario &amp;real-time display</translation>
        </message>
        <message>
            <source>ステータス バー(&amp;S)</source>
            <translation>&amp;Status bar</translation>
        </message>
        <message>
            <source>位置･ｻｲｽﾞ保存(&amp;P)</source>
            <translation>Save &amp;position and size</translation>
        </message>
        <message>
            <source>設定(&amp;S)</source>
            <translation>&amp;Settings</translation>
        </message>
        <message>
            <source>装置(&amp;E)</source>
            <translation>&amp;Equipment</translation>
        </message>
        <message>
            <source>ホスト(&amp;H)</source>
            <translation>&amp;Host</translation>
        </message>
        <message>
            <source>自動接続(&amp;C)</source>
            <translation>Auto &amp;connect</translation>
        </message>
        <message>
            <source>自動応答(&amp;R)</source>
            <translation>Auto &amp;reply</translation>
        </message>
        <message>
            <source>メッセージ方向評価(&amp;D)</source>
            <translation>Message &amp;direction check</translation>
        </message>
        <message>
            <source>Length Byte (&amp;B)</source>
            <translation>Length Byte (&amp;B)</translation>
        </message>
        <message>
            <source>0 Auto(&amp;0)</source>
            <translation>0 Auto(&amp;0)</translation>
        </message>
        <message>
            <source>2 Byte(&amp;2)</source>
            <translation>2 Byte(&amp;2)</translation>
        </message>
        <message>
            <source>3 Byte(&amp;3)</source>
            <translation>3 Byte(&amp;3)</translation>
        </message>
        <message>
            <source>統計情報(&amp;I)</source>
            <translation>Stat&amp;istics</translation>
        </message>
        <message>
            <source>表示 (&amp;D)</source>
            <translation>&amp;Display</translation>
        </message>
        <message>
            <source>通信トレース List 出力 (&amp;L)</source>
            <translation>Write as trace &amp;list</translation>
        </message>
        <message>
            <source>通信トレース CSV 出力 (&amp;C)</source>
            <translation>Write as &amp;CSV</translation>
        </message>
        <message>
            <source>初期化 (&amp;I)</source>
            <translation>&amp;Initialize</translation>
        </message>
        <message>
            <source>通信試験(&amp;T)</source>
            <translation>Communication &amp;test</translation>
        </message>
        <message>
            <source>通信試験モード(&amp;T)</source>
            <translation>Communication &amp;test mode</translation>
        </message>
        <message>
            <source>自動応答の抑止(&amp;N)</source>
            <translation>Suppress automatic responses(&amp;N)</translation>
        </message>
        <message>
            <source>Select response (&amp;S)</source>
            <translation>Select response (&amp;S)</translation>
        </message>
        <message>
            <source>Deselect response (&amp;D)</source>
            <translation>Deselect response (&amp;D)</translation>
        </message>
        <message>
            <source>LinkTest response (&amp;L)</source>
            <translation>LinkTest response (&amp;L)</translation>
        </message>
        <message>
            <source>非同期制御メッセージ送信(&amp;A)</source>
            <translation>Send &amp;asynchronous control message</translation>
        </message>
        <message>
            <source>Select request (&amp;S)</source>
            <translation>Select request (&amp;S)</translation>
        </message>
        <message>
            <source>Select response (&amp;T)</source>
            <translation>Select response (&amp;T)</translation>
        </message>
        <message>
            <source>Deslect request (&amp;D)</source>
            <translation>Deslect request (&amp;D)</translation>
        </message>
        <message>
            <source>Deslect response (&amp;E)</source>
            <translation>Deslect response (&amp;E)</translation>
        </message>
        <message>
            <source>LinkTest request (&amp;L)</source>
            <translation>LinkTest request (&amp;L)</translation>
        </message>
        <message>
            <source>LinkTest response (&amp;M)</source>
            <translation>LinkTest response (&amp;M)</translation>
        </message>
        <message>
            <source>Reject message (&amp;R)</source>
            <translation>Reject message (&amp;R)</translation>
        </message>
        <message>
            <source>AutoRes() トレース(&amp;A)</source>
            <translation>AutoRes() trace(&amp;A)</translation>
        </message>
        <message>
            <source>MssgFind() トレース(&amp;F)</source>
            <translation>MssgFind() trace(&amp;F)</translation>
        </message>
        <message>
            <source>連続メッセージ送信(&amp;M)</source>
            <translation>Continuous &amp;message send</translation>
        </message>
        <message>
            <source>ヘルプ(&amp;H)</source>
            <translation>&amp;Help</translation>
        </message>
        <message>
            <source>エラーコードリストの表示(&amp;E)...</source>
            <translation>&amp;Error code list...</translation>
        </message>
        <message>
            <source>バージョン情報 Pelkara(&amp;A)...</source>
            <translation>&amp;About Pelkara...</translation>
        </message>
        <message>
            <source>最終行表示(&amp;B)</source>
            <translation>Last line(&amp;B)</translation>
        </message>
        <message>
            <source>確認</source>
            <translation>Confirm</translation>
        </message>
        <message>
            <source>シミュレーション中です
停止処理をしないで終了しますか？	</source>
            <translation>The simulation is running.
Stop it and exit?	</translation>
        </message>
    </context>
    <context>
        <name>MsgView</name>
        <message>
            <source>送信</source>
            <translation>Send</translation>
        </message>
        <message>
            <source>初期化</source>
            <translation>Initialize</translation>
        </message>
        <message>
            <source>編集</source>
            <translation>Edit</translation>
        </message>
        <message>
            <source>SECS Message の構築処理でエラーが発生しました。(%d)</source>
            <translation>Error occurred during the construction process of SECS Message. (%d)</translation>
        </message>
        <message>
            <source>SECS Message の送信ヘッダの取得処理でエラーが発生しました。(%d)</source>
            <translation>Error occurred during acquisition processing of the SECS Message header. (%d)</translation>
        </message>
        <message>
            <source>指定 DeviceID (0x%04x) は処理対象ではありません。(%d)</source>
            <translation>DeviceID (0x%04x) is not for service. (%d)</translation>
        </message>
        <message>
            <source>指定メッセージを送信するタイミングではありません。(%d)</source>
            <translation>Illegal timing for specified message. (%d)</translation>
        </message>
        <message>
            <source>指定 SessionID (0x%04x) は Select されていません。(%d)</source>
            <translation>SessionID (0x%04x) is not selected. (%d)</translation>
        </message>
        <message>
            <source>SECS Message 送信処理でエラーが発生しました。(%d)</source>
            <translation>Error occured at sending message process. (%d)</translation>
        </message>
        <message>
            <source>メッセージの初期化処理でエラーが発生しました。(%d)</source>
            <translation>Error occurred during message initialization processing. (%d)</translation>
        </message>
        <message>
            <source>メッセージ項目の変更処理でエラーが発生しました。(%d)</source>
            <translation>Error occurred during the change process of the message item. (%d)</translation>
        </message>
    </context>
    <context>
        <name>Pelkara</name>
        <message>
            <source>はい(&amp;Y)</source>
            <translation>YES(&amp;Y)</translation>
        </message>
        <message>
            <source>いいえ(&amp;N)</source>
            <translation>NO(&amp;N)</translation>
        </message>
    </context>
    <context>
        <name>ReplyDialog</name>
        <message>
            <source>２次メッセージの送信</source>
            <translation>Send secondary message</translation>
        </message>
        <message>
            <source>２次メッセージ</source>
            <translation>Secondary message</translation>
        </message>
        <message>
            <source>２次メッセージを選択してください。</source>
            <translation>Select secondary message.</translation>
        </message>
    </context>
    <context>
        <name>SendDialog</name>
        <message>
            <source>送信メッセージ</source>
            <translation>Message to send</translation>
        </message>
    </context>
    <context>
        <name>TraceView</name>
        <message>
            <source>コピー(&amp;C)</source>
            <translation>&amp;Copy</translation>
        </message>
        <message>
            <source>すべて選択(&amp;A)</source>
            <translation>Select &amp;all</translation>
        </message>
        <message>
            <source>検索(&amp;F)...</source>
            <translation>&amp;Find...</translation>
        </message>
        <message>
            <source>次を検索(&amp;N)</source>
            <translation>Find &amp;next</translation>
        </message>
        <message>
            <source>前を検索(&amp;P)</source>
            <translation>Find &amp;previous</translation>
        </message>
        <message>
            <source>名前を付けて保存(&amp;S)...</source>
            <translation>&amp;Save as...</translation>
        </message>
        <message>
            <source>検索</source>
            <translation>Find</translation>
        </message>
        <message>
            <source>見つかりません: %1</source>
            <translation>Not found: %1</translation>
        </message>
        <message>
            <source>通信トレースの保存</source>
            <translation>Save the trace</translation>
        </message>
        <message>
            <source>テキスト ファイル (*.txt *.log);;すべてのファイル (*)</source>
            <translation>Text files (*.txt *.log);;All files (*)</translation>
        </message>
        <message>
            <source>保存できませんでした: %1</source>
            <translation>Could not save: %1</translation>
        </message>
    </context>
</TS>
