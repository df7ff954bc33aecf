// The bridge client of every app page: defines window.ostrel, whose calls
// become POST /bridge/<app id>/<op> on the page's own origin, shows the
// small sheets some calls need, talks with the desk page that frames the
// app, and keeps a page that saves nothing (a kept version, a walkthrough,
// a view-only website) from saving anything. Everything runs on the page's
// one thread.
//
// It is a plain script with no build step. Run where there is no page (node),
// it only leaves its pure rules in globalThis.ostrelShim, for the tests.
(function (global) {
  "use strict";

  // ======================================================================
  // Pure rules: no page needed.
  // ======================================================================

  var LANGS = ["en", "zh", "zh-hant", "es", "pt"];

  // key -> [en, zh, zh-hant, es, pt]; "{n}" and the like are filled in.
  var TEXTS = {
    view_only: [
      "View only: changes you make here are not saved.",
      "仅供查看：你在这里所做的更改不会被保存。",
      "僅供檢視：你在這裡所做的變更不會被儲存。",
      "Solo lectura: los cambios que hagas aquí no se guardan.",
      "Somente leitura: as alterações feitas aqui não são salvas.",
    ],
    close: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
    host_offline: [
      "The team's host is offline. This app's data and functions are on that computer: it answers again when the host is back.",
      "团队的主机已离线。此应用的数据和功能都在那台电脑上：主机恢复后即可再次使用。",
      "團隊的主機已離線。此應用程式的資料和功能都在那台電腦上：主機恢復後即可再次使用。",
      "El equipo anfitrión del grupo está desconectado. Los datos y las funciones de esta app están en ese equipo: vuelve a responder cuando el anfitrión regrese.",
      "O computador anfitrião da equipe está offline. Os dados e as funções deste app estão nele: ele volta a responder quando o anfitrião voltar.",
    ],
    cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
    done: ["Done", "完成", "完成", "Listo", "Concluir"],
    photo_title: [
      "Take the picture on your phone",
      "在手机上拍照",
      "在手機上拍照",
      "Toma la foto con tu teléfono",
      "Tire a foto no seu celular",
    ],
    photo_open: [
      "Tessary is open on your phone: the camera is one tap away there.",
      "Tessary 已在你的手机上打开：在那里轻点一下即可拍照。",
      "Tessary 已在你的手機上開啟：在那裡點一下即可拍照。",
      "Tessary está abierto en tu teléfono: la cámara está a un toque.",
      "O Tessary está aberto no seu celular: a câmera está a um toque.",
    ],
    phone_waiting: [
      "Open Tessary on your phone: the request is waiting there.",
      "在手机上打开 Tessary：请求正在那里等候。",
      "在手機上開啟 Tessary：請求正在那裡等候。",
      "Abre Tessary en tu teléfono: la solicitud te espera allí.",
      "Abra o Tessary no seu celular: o pedido está esperando lá.",
    ],
    input_open: [
      "Tessary is open on your phone: the request is there.",
      "Tessary 已在你的手机上打开：请求就在那里。",
      "Tessary 已在你的手機上開啟：請求就在那裡。",
      "Tessary está abierto en tu teléfono: la solicitud está allí.",
      "O Tessary está aberto no seu celular: o pedido está lá.",
    ],
    not_taken: [
      "Not taken on the phone.",
      "手机上没有拍照。",
      "手機上沒有拍照。",
      "No se tomó en el teléfono.",
      "Não foi tirada no celular.",
    ],
    nothing_sent: [
      "Nothing was sent from the phone.",
      "手机上没有发送任何内容。",
      "手機上沒有傳送任何內容。",
      "No se envió nada desde el teléfono.",
      "Nada foi enviado do celular.",
    ],
    received: ["{n} received", "已收到 {n} 项", "已收到 {n} 項", "{n} recibidos", "{n} recebidos"],
    kind_text: ["Say it on your phone", "在手机上说出来", "在手機上說出來", "Dilo en tu teléfono", "Diga no seu celular"],
    kind_sketch: ["Draw it on your phone", "在手机上画出来", "在手機上畫出來", "Dibújalo en tu teléfono", "Desenhe no seu celular"],
    kind_signature: ["Sign on your phone", "在手机上签名", "在手機上簽名", "Firma en tu teléfono", "Assine no seu celular"],
    kind_barcode: [
      "Scan the code with your phone",
      "用手机扫描条码",
      "用手機掃描條碼",
      "Escanea el código con tu teléfono",
      "Leia o código com seu celular",
    ],
    kind_photo: [
      "Take the picture on your phone",
      "在手机上拍照",
      "在手機上拍照",
      "Toma la foto con tu teléfono",
      "Tire a foto no seu celular",
    ],
    kind_any: ["Use your phone", "使用你的手机", "使用你的手機", "Usa tu teléfono", "Use seu celular"],
    listening: ["Listening…", "正在聆听…", "正在聆聽…", "Escuchando…", "Ouvindo…"],
    say_it: ["Say it", "说出来", "說出來", "Dilo", "Fale"],
    dictate_win: [
      "Press Windows + H to talk: your words are typed into the box",
      "按 Windows + H 开始说话：你说的话会输入到框中",
      "按 Windows + H 開始說話：你說的話會輸入到框中",
      "Pulsa Windows + H para hablar: tus palabras se escriben en el cuadro",
      "Pressione Windows + H para falar: suas palavras são digitadas na caixa",
    ],
    dictate_mac: [
      "Press Fn twice (or 🌐) to talk: your words are typed into the box",
      "按两次 Fn（或 🌐）开始说话：你说的话会输入到框中",
      "按兩次 Fn（或 🌐）開始說話：你說的話會輸入到框中",
      "Pulsa Fn dos veces (o 🌐) para hablar: tus palabras se escriben en el cuadro",
      "Pressione Fn duas vezes (ou 🌐) para falar: suas palavras são digitadas na caixa",
    ],
    or_type: ["Or type here", "或在这里输入", "或在這裡輸入", "O escribe aquí", "Ou digite aqui"],
    send_title: ["Send the link", "发送链接", "傳送連結", "Envía el enlace", "Envie o link"],
    send_line: [
      "Send this link by email or message. People open it in their browser, with nothing to install.",
      "通过电子邮件或消息发送此链接。对方在浏览器中打开即可，无需安装任何东西。",
      "透過電子郵件或訊息傳送此連結。對方在瀏覽器中開啟即可，無需安裝任何東西。",
      "Envía este enlace por correo o mensaje. Se abre en el navegador, sin instalar nada.",
      "Envie este link por e-mail ou mensagem. As pessoas o abrem no navegador, sem instalar nada.",
    ],
    copy: ["Copy", "复制", "複製", "Copiar", "Copiar"],
    email: ["Email", "电子邮件", "電子郵件", "Correo", "E-mail"],
    sms: ["Text", "短信", "簡訊", "SMS", "SMS"],
    whatsapp: ["WhatsApp", "WhatsApp", "WhatsApp", "WhatsApp", "WhatsApp"],
    close_button: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
    copied: [
      "Copied. Paste it into an email or message.",
      "已复制。把它粘贴到电子邮件或消息中。",
      "已複製。把它貼到電子郵件或訊息中。",
      "Copiado. Pégalo en un correo o mensaje.",
      "Copiado. Cole em um e-mail ou mensagem.",
    ],
    scan_open: [
      "Scan to open on a phone",
      "扫码在手机上打开",
      "掃描即可在手機上開啟",
      "Escanea para abrirlo en un teléfono",
      "Escaneie para abrir no celular",
    ],
    svc_ok: ["Running", "运行中", "執行中", "En marcha", "Em execução"],
    svc_stale: [
      "Running, no recent heartbeat",
      "运行中，最近没有心跳",
      "執行中，最近沒有心跳",
      "En marcha, sin latido reciente",
      "Em execução, sem sinal recente",
    ],
    svc_error: ["Running with an error", "运行中，有错误", "執行中，有錯誤", "En marcha con un error", "Em execução com um erro"],
    svc_down: ["Not running", "未运行", "未執行", "Detenido", "Parado"],
    svc_stopped: ["Stopped", "已停止", "已停止", "Parado", "Interrompido"],
    svc_undeployed: ["Not deployed yet", "尚未部署", "尚未部署", "Aún sin desplegar", "Ainda não implantado"],
    svc_unreached: [
      "Can’t reach the machine",
      "无法连接到这台机器",
      "無法連線到這台機器",
      "No se puede llegar a la máquina",
      "Não é possível alcançar a máquina",
    ],
    svc_not_deployed: [
      "Not deployed yet: press Deploy on Tessary’s Services page.",
      "尚未部署：请在 Tessary 的“服务”页面上点“部署”。",
      "尚未部署：請在 Tessary 的「服務」頁面上按「部署」。",
      "Aún sin desplegar: pulsa Desplegar en la página Servicios de Tessary.",
      "Ainda não implantado: clique em Implantar na página Serviços do Tessary.",
    ],
    svc_last_failed: ["Last action failed", "上次操作失败", "上次操作失敗", "La última acción falló", "A última ação falhou"],
    svc_none: [
      "This app has no services on a server yet.",
      "此应用在服务器上还没有服务。",
      "此應用程式在伺服器上還沒有服務。",
      "Esta app aún no tiene servicios en un servidor.",
      "Este app ainda não tem serviços em um servidor.",
    ],
    svc_ago: ["{n}s ago", "{n} 秒前", "{n} 秒前", "hace {n} s", "há {n} s"],
    svc_restarts: ["{n} restarts", "重启 {n} 次", "重新啟動 {n} 次", "{n} reinicios", "{n} reinícios"],
    svc_start: ["Start", "启动", "啟動", "Iniciar", "Iniciar"],
    svc_stop: ["Stop", "停止", "停止", "Detener", "Parar"],
    svc_restart: ["Restart", "重启", "重新啟動", "Reiniciar", "Reiniciar"],
    svc_log: ["Log", "日志", "日誌", "Registro", "Registro"],
  };

