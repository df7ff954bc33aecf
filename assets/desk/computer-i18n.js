// The window's words for the computer views (This computer, Log, Phone, the
// warnings) and the Machines section, in the five languages. A word is
// looked up in the chosen language, else English, else the key itself;
// "{name}" is replaced by its value. Keys ending in "_html" hold markup.

export const COMPUTER_LANGS = ["en", "zh", "zh-Hant", "es", "pt"];

// key → [en, zh, zh-Hant, es, pt]
const W = {
  tab_computer: ["This computer", "这台电脑", "這台電腦", "Este equipo", "Este computador"],
  tab_log: ["Log", "日志", "日誌", "Registro", "Registro"],
  tab_phone: ["Phone", "手机", "手機", "Teléfono", "Telefone"],
  hub_title: ["Tessary on this computer", "这台电脑上的 Tessary", "這台電腦上的 Tessary", "Tessary en este equipo", "Tessary neste computador"],
  state_running: ["running", "运行中", "執行中", "en marcha", "em execução"],
  state_building: ["building", "构建中", "建置中", "construyendo", "construindo"],
  state_stopped: ["stopped", "已停止", "已停止", "detenido", "parado"],
  reach_local: ["Phones reach it on the local network only", "手机只能在局域网内访问", "手機只能在區域網路內連線", "Los teléfonos llegan solo por la red local", "Os telefones chegam só pela rede local"],
  reach_relay_on: ["Phones reach it on the local network and through the relay (online)", "手机可通过局域网和中继访问（在线）", "手機可透過區域網路與中繼連線（線上）", "Los teléfonos llegan por la red local y por el relé (en línea)", "Os telefones chegam pela rede local e pelo relé (online)"],
  reach_relay_wait: ["Phones reach it on the local network; the relay is connecting", "手机可通过局域网访问；中继正在连接", "手機可透過區域網路連線；中繼連線中", "Los teléfonos llegan por la red local; el relé se está conectando", "Os telefones chegam pela rede local; o relé está conectando"],
  agent_line: ["Agent: {name}", "智能体：{name}", "代理程式：{name}", "Agente: {name}", "Agente: {name}"],
  agent_none: ["none", "无", "無", "ninguno", "nenhum"],
  awake_on: ["Sleep is blocked while the hub runs", "运行时阻止睡眠", "執行時阻止睡眠", "La suspensión está bloqueada", "A suspensão está bloqueada"],
  awake_off: ["The computer may sleep", "电脑可以睡眠", "電腦可以睡眠", "El equipo puede suspenderse", "O computador pode suspender"],
  desk_line: ["Desk: {url}", "桌面：{url}", "桌面：{url}", "Escritorio: {url}", "Mesa: {url}"],
  start: ["Start", "启动", "啟動", "Iniciar", "Iniciar"],
  stop: ["Stop", "停止", "停止", "Detener", "Parar"],
  open_browser: ["Open in browser", "在浏览器中打开", "在瀏覽器中開啟", "Abrir en el navegador", "Abrir no navegador"],
  settings_title: ["This app's settings", "本应用的设置", "本應用程式的設定", "Ajustes de esta app", "Configurações deste app"],
  language: ["Language", "语言", "語言", "Idioma", "Idioma"],
  look: ["Look", "外观", "外觀", "Aspecto", "Aparência"],
  look_auto: ["Automatic", "自动", "自動", "Automático", "Automático"],
  look_light: ["Light", "浅色", "淺色", "Claro", "Claro"],
  look_dark: ["Dark", "深色", "深色", "Oscuro", "Escuro"],
  keep_awake: ["Keep the computer awake while the hub runs", "运行时保持电脑唤醒", "執行時保持電腦喚醒", "Mantener el equipo despierto", "Manter o computador acordado"],
  check_updates: ["Check for updates", "检查更新", "檢查更新", "Buscar actualizaciones", "Procurar atualizações"],
  check_now: ["check now", "立即检查", "立即檢查", "buscar ahora", "verificar agora"],
  gallery_updates: ["Keep the gallery's apps up to date", "保持应用市场的应用为最新", "讓應用市集的應用程式保持最新", "Mantener al día las apps de la galería", "Manter os apps da galeria atualizados"],
  hub_port: ["Hub port (1024 to 65535)", "中心端口（1024 到 65535）", "中心連接埠（1024 到 65535）", "Puerto del hub (1024 a 65535)", "Porta do hub (1024 a 65535)"],
  relay: ["Relay address", "中继地址", "中繼位址", "Dirección del relé", "Endereço do relé"],
  desk_port: ["Desk port (0 turns the apps off)", "桌面端口（0 关闭应用）", "桌面連接埠（0 關閉應用程式）", "Puerto del escritorio (0 apaga las apps)", "Porta da mesa (0 desliga os apps)"],
  save: ["Save", "保存", "儲存", "Guardar", "Salvar"],
  saved: ["saved", "已保存", "已儲存", "guardado", "salvo"],
  saved_restart: ["saved — port, paths and relay apply after Stop / Start", "已保存——端口、路径和中继在停止/启动后生效", "已儲存——連接埠、路徑與中繼在停止/啟動後生效", "guardado — el puerto, las rutas y el relé se aplican tras Detener / Iniciar", "salvo — porta, caminhos e relé valem após Parar / Iniciar"],
  paths_note: ["Settings: {config} · Data: {data}", "设置：{config} · 数据：{data}", "設定：{config} · 資料：{data}", "Ajustes: {config} · Datos: {data}", "Configurações: {config} · Dados: {data}"],
  log_empty: ["Nothing logged yet.", "还没有日志。", "還沒有日誌。", "Aún no hay registro.", "Nada registrado ainda."],
  pair_title: ["Pair a phone", "配对手机", "配對手機", "Vincular un teléfono", "Parear um telefone"],
  pair_local: ["Local address: {addr}", "本地地址：{addr}", "本機位址：{addr}", "Dirección local: {addr}", "Endereço local: {addr}"],
  pair_hub: ["Hub id: {id}", "中心 ID：{id}", "中心 ID：{id}", "Id del hub: {id}", "Id do hub: {id}"],
  pair_off: ["Start the hub to pair a phone.", "启动中心后才能配对手机。", "啟動中心後才能配對手機。", "Inicia el hub para vincular un teléfono.", "Inicie o hub para parear um telefone."],
  copy_link: ["Copy link", "复制链接", "複製連結", "Copiar enlace", "Copiar link"],
  new_key: ["New key", "新密钥", "新金鑰", "Nueva clave", "Nova chave"],
  new_key_ask: ["Make a new pairing key? Every phone paired with this computer must scan again.", "生成新的配对密钥？所有已配对的手机都必须重新扫描。", "產生新的配對金鑰？所有已配對的手機都必須重新掃描。", "¿Crear una nueva clave de vinculación? Cada teléfono vinculado deberá escanear de nuevo.", "Criar uma nova chave de pareamento? Todo telefone pareado precisará escanear de novo."],
  close: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
  phone_remote: ["Let my phone work on this computer", "允许我的手机在这台电脑上工作", "允許我的手機在這台電腦上工作", "Dejar que mi teléfono trabaje en este equipo", "Deixar meu telefone trabalhar neste computador"],
  builder_did: ["What the builder did here", "构建器在这里做了什么", "建置器在這裡做了什麼", "Lo que hizo el constructor aquí", "O que o construtor fez aqui"],
  remote_note: ["Tessary on {host}: the settings, log and phone pairing here are that server's.", "{host} 上的 Tessary：这里的设置、日志和手机配对属于那台服务器。", "{host} 上的 Tessary：這裡的設定、日誌與手機配對屬於那台伺服器。", "Tessary en {host}: los ajustes, el registro y la vinculación aquí son de ese servidor.", "Tessary em {host}: as configurações, o registro e o pareamento aqui são desse servidor."],
  warn_hub: ["The hub stopped: {error}", "中心已停止：{error}", "中心已停止：{error}", "El hub se detuvo: {error}", "O hub parou: {error}"],
  cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
  retry: ["Try again", "重试", "重試", "Reintentar", "Tentar de novo"],
  agent_which: ["Which AI subscription do you have? Tessary installs its coding agent for you.", "你有哪个 AI 订阅？Tessary 会为你安装它的编程智能体。", "你有哪個 AI 訂閱？Tessary 會為你安裝它的程式設計代理程式。", "¿Qué suscripción de IA tienes? Tessary instala su agente de programación por ti.", "Qual assinatura de IA você tem? O Tessary instala o agente de programação dela para você."],
  agent_offer_plan: ["{brand} ({plan})", "{brand}（{plan}）", "{brand}（{plan}）", "{brand} ({plan})", "{brand} ({plan})"],
  agent_installing: ["Installing {name}…", "正在安装 {name}…", "正在安裝 {name}…", "Instalando {name}…", "Instalando {name}…"],
  agent_install_failed: ["The install did not work: {error}", "安装没有成功：{error}", "安裝沒有成功：{error}", "La instalación no funcionó: {error}", "A instalação não funcionou: {error}"],
  agent_signed_out: ["{name} is not signed in.", "{name} 尚未登录。", "{name} 尚未登入。", "{name} no ha iniciado sesión.", "{name} não está conectado."],
  agent_sign_in: ["Sign in", "登录", "登入", "Iniciar sesión", "Entrar"],
  agent_signing_in: ["Signing in to {name}…", "正在登录 {name}…", "正在登入 {name}…", "Iniciando sesión en {name}…", "Entrando em {name}…"],
  agent_open_page: ["Open this page and sign in:", "打开此页面并登录：", "開啟此頁面並登入：", "Abre esta página e inicia sesión:", "Abra esta página e entre:"],
  agent_code_ph: ["Paste the code the page shows", "粘贴页面上显示的代码", "貼上頁面顯示的代碼", "Pega el código que muestra la página", "Cole o código que a página mostra"],
  agent_send_code: ["Send code", "发送代码", "傳送代碼", "Enviar código", "Enviar código"],
  agent_signin_failed: ["The sign-in did not work: {error}", "登录没有成功：{error}", "登入沒有成功：{error}", "El inicio de sesión no funcionó: {error}", "A entrada não funcionou: {error}"],
  python_setting_up: ["Setting up Python for the apps… {pct}%", "正在为应用设置 Python… {pct}%", "正在為應用程式設定 Python… {pct}%", "Preparando Python para las apps… {pct}%", "Preparando o Python para os apps… {pct}%"],
  python_missing: ["Some apps need Python, and it is not on this computer.", "有些应用需要 Python，但这台电脑上没有。", "有些應用程式需要 Python，但這台電腦上沒有。", "Algunas apps necesitan Python y no está en este equipo.", "Alguns apps precisam do Python, e ele não está neste computador."],
  python_set_up: ["Set up Python", "设置 Python", "設定 Python", "Preparar Python", "Preparar o Python"],
  python_download: ["Download Python", "下载 Python", "下載 Python", "Descargar Python", "Baixar o Python"],
  update_downloading: ["Downloading the update… {pct}%", "正在下载更新… {pct}%", "正在下載更新… {pct}%", "Descargando la actualización… {pct}%", "Baixando a atualização… {pct}%"],
  update_installing: ["Installing the update…", "正在安装更新…", "正在安裝更新…", "Instalando la actualización…", "Instalando a atualização…"],
  update_restarting: ["Restarting Tessary…", "正在重新启动 Tessary…", "正在重新啟動 Tessary…", "Reiniciando Tessary…", "Reiniciando o Tessary…"],
  update_available: ["Tessary {version} is available.", "Tessary {version} 已发布。", "Tessary {version} 已推出。", "Tessary {version} está disponible.", "O Tessary {version} está disponível."],
  update_none: ["Tessary is up to date.", "Tessary 已是最新版本。", "Tessary 已是最新版本。", "Tessary está al día.", "O Tessary está atualizado."],
  update_install: ["Install now", "立即安装", "立即安裝", "Instalar ahora", "Instalar agora"],
  update_store: ["Open the Store", "打开应用商店", "開啟應用程式商店", "Abrir la tienda", "Abrir a loja"],
  update_download: ["Download", "下载", "下載", "Descargar", "Baixar"],
  update_whats_new: ["What's new", "新功能", "新功能", "Novedades", "Novidades"],
  gallery_checking: ["checking…", "正在检查…", "正在檢查…", "buscando…", "verificando…"],
  drive_title: ["Google Drive", "Google 云端硬盘", "Google 雲端硬碟", "Google Drive", "Google Drive"],
  drive_keep: ["Keep a copy of my apps in Google Drive", "在 Google 云端硬盘中保留我的应用副本", "在 Google 雲端硬碟中保留我的應用程式副本", "Guardar una copia de mis apps en Google Drive", "Manter uma cópia dos meus apps no Google Drive"],
  drive_sync: ["Sync now", "立即同步", "立即同步", "Sincronizar ahora", "Sincronizar agora"],
  drive_remove: ["Remove the copy", "删除副本", "刪除副本", "Quitar la copia", "Remover a cópia"],
  drive_remove_ask: ["Remove the copy of your apps from Google Drive? The apps on this computer stay.", "从 Google 云端硬盘删除应用副本？这台电脑上的应用会保留。", "從 Google 雲端硬碟刪除應用程式副本？這台電腦上的應用程式會保留。", "¿Quitar la copia de tus apps de Google Drive? Las apps de este equipo se quedan.", "Remover a cópia dos seus apps do Google Drive? Os apps deste computador ficam."],
  drive_unavailable: ["Google Drive is not available in this build.", "此版本不支持 Google 云端硬盘。", "此版本不支援 Google 雲端硬碟。", "Google Drive no está disponible en esta versión.", "O Google Drive não está disponível nesta versão."],
  drive_signing: ["Waiting for you to sign in to Google in the browser…", "正在等待你在浏览器中登录 Google…", "正在等待你在瀏覽器中登入 Google…", "Esperando a que inicies sesión en Google en el navegador…", "Aguardando você entrar no Google no navegador…"],
  drive_last: ["Last copy {time}: {apps} apps, {added} files added", "上次备份 {time}：{apps} 个应用，新增 {added} 个文件", "上次備份 {time}：{apps} 個應用程式，新增 {added} 個檔案", "Última copia {time}: {apps} apps, {added} archivos añadidos", "Última cópia {time}: {apps} apps, {added} arquivos adicionados"],
  drive_waiting: ["The first copy is on its way.", "第一份副本正在进行。", "第一份副本正在進行。", "La primera copia está en camino.", "A primeira cópia está a caminho."],
  drive_off: ["No copy is kept.", "未保留副本。", "未保留副本。", "No se guarda ninguna copia.", "Nenhuma cópia é mantida."],
  drive_left: ["Left out: {names}", "未包含：{names}", "未包含：{names}", "Quedaron fuera: {names}", "Ficaram de fora: {names}"],
  ws_title: ["Workspaces", "工作区", "工作區", "Espacios de trabajo", "Espaços de trabalho"],
  ws_add: ["Add", "添加", "新增", "Añadir", "Adicionar"],
  ws_name: ["Name", "名称", "名稱", "Nombre", "Nome"],
  ws_folder: ["Folder", "文件夹", "資料夾", "Carpeta", "Pasta"],
  ws_host: ["SSH host (optional)", "SSH 主机（可选）", "SSH 主機（選填）", "Host SSH (opcional)", "Host SSH (opcional)"],
  ws_browse: ["Browse", "浏览", "瀏覽", "Examinar", "Procurar"],
  ws_check: ["Check", "检查", "檢查", "Comprobar", "Verificar"],
  ws_remove: ["Remove", "删除", "移除", "Quitar", "Remover"],
  ws_needs: ["A workspace needs a name and a folder.", "工作区需要名称和文件夹。", "工作區需要名稱和資料夾。", "Un espacio de trabajo necesita un nombre y una carpeta.", "Um espaço de trabalho precisa de um nome e uma pasta."],
  ws_twice: ["Two workspaces are named {name}.", "有两个工作区都叫 {name}。", "有兩個工作區都叫 {name}。", "Dos espacios de trabajo se llaman {name}.", "Dois espaços de trabalho se chamam {name}."],
  does_title: ["What this computer does for your apps", "这台电脑为你的应用做什么", "這台電腦為你的應用程式做什麼", "Lo que este equipo hace por tus apps", "O que este computador faz pelos seus apps"],
  does_build: ["Building apps (always on)", "构建应用（始终开启）", "建置應用程式（一律開啟）", "Construir apps (siempre activo)", "Construir apps (sempre ligado)"],
  does_git: ["Keeping apps in git (always on)", "用 git 保存应用（始终开启）", "用 git 保存應用程式（一律開啟）", "Guardar las apps en git (siempre activo)", "Manter os apps no git (sempre ligado)"],
  does_local: ["Local apps mode", "本地应用模式", "本機應用程式模式", "Modo de apps locales", "Modo de apps locais"],
  does_ai: ["Answer AI requests of the maker's apps", "回应开发者应用的 AI 请求", "回應開發者應用程式的 AI 請求", "Responder a las peticiones de IA de las apps del fabricante", "Responder aos pedidos de IA dos apps do fabricante"],
  does_inspect: ["Apps may read this folder:", "应用可以读取此文件夹：", "應用程式可以讀取此資料夾：", "Las apps pueden leer esta carpeta:", "Os apps podem ler esta pasta:"],
  does_action: ["Action {name}", "操作 {name}", "動作 {name}", "Acción {name}", "Ação {name}"],
  does_example: ["No actions yet. Add one to the settings file, for example:", "还没有操作。可以在设置文件中添加，例如：", "還沒有動作。可以在設定檔中新增，例如：", "Aún no hay acciones. Añade una en el archivo de ajustes, por ejemplo:", "Ainda não há ações. Adicione uma no arquivo de configurações, por exemplo:"],
  apps_dir: ["Apps folder", "应用文件夹", "應用程式資料夾", "Carpeta de apps", "Pasta dos apps"],
  apps_choose: ["Choose…", "选择…", "選擇…", "Elegir…", "Escolher…"],
  apps_default: ["Default", "默认", "預設", "Predeterminada", "Padrão"],
  apps_default_ph: ["the default folder", "默认文件夹", "預設資料夾", "la carpeta predeterminada", "a pasta padrão"],
  apps_move_ask: ["Move your apps to {folder}? Tessary stops the apps, moves them and opens this page again.", "把你的应用移到 {folder}？Tessary 会停止应用、移动它们并重新打开此页面。", "把你的應用程式移到 {folder}？Tessary 會停止應用程式、移動它們並重新開啟此頁面。", "¿Mover tus apps a {folder}? Tessary detiene las apps, las mueve y abre esta página de nuevo.", "Mover seus apps para {folder}? O Tessary para os apps, move-os e abre esta página de novo."],
  apps_default_ask: ["Move your apps back to the default folder? Tessary stops the apps, moves them and opens this page again.", "把你的应用移回默认文件夹？Tessary 会停止应用、移动它们并重新打开此页面。", "把你的應用程式移回預設資料夾？Tessary 會停止應用程式、移動它們並重新開啟此頁面。", "¿Devolver tus apps a la carpeta predeterminada? Tessary detiene las apps, las mueve y abre esta página de nuevo.", "Voltar seus apps para a pasta padrão? O Tessary para os apps, move-os e abre esta página de novo."],
  failed: ["That did not work: {error}", "没有成功：{error}", "沒有成功：{error}", "No funcionó: {error}", "Não funcionou: {error}"],
  machines_title: ["Machines", "机器", "機器", "Máquinas", "Máquinas"],
  machines_use: ["Tessary may use {name}", "Tessary 可以使用 {name}", "Tessary 可以使用 {name}", "Tessary puede usar {name}", "O Tessary pode usar {name}"],
  machines_prod: ["Production", "生产环境", "正式環境", "Producción", "Produção"],
  machines_prod_tip: [
    "Mark {name} as production: Tessary asks you before it deploys, starts, stops or changes anything there, and an AI’s commands that change something there wait for your yes",
    "把 {name} 标记为生产环境：Tessary 在那里部署、启动、停止或更改任何东西之前都会问你，AI 在那里会改变东西的命令要等你同意",
    "把 {name} 標記為正式環境：Tessary 在那裡部署、啟動、停止或變更任何東西之前都會問你，AI 在那裡會變更東西的指令要等你同意",
    "Marcar {name} como producción: Tessary te pregunta antes de desplegar, iniciar, detener o cambiar algo allí, y los comandos de una IA que cambian algo allí esperan tu sí",
    "Marcar {name} como produção: o Tessary pergunta antes de implantar, iniciar, parar ou mudar algo lá, e os comandos de uma IA que mudam algo lá esperam o seu sim",
  ],
  machines_none: [
    "No hosts in ~/.ssh/config yet. Add a server there (with key login), then share it here.",
    "~/.ssh/config 中还没有主机。先在那里添加一台服务器（使用密钥登录），再在这里共享。",
    "~/.ssh/config 中還沒有主機。先在那裡新增一台伺服器（使用金鑰登入），再在這裡共用。",
    "Aún no hay hosts en ~/.ssh/config. Añade un servidor allí (con inicio por clave) y compártelo aquí.",
    "Ainda não há hosts em ~/.ssh/config. Adicione um servidor lá (com login por chave) e compartilhe aqui.",
  ],
  machines_always: ["Always allowed", "始终允许", "一律允許", "Siempre permitido", "Sempre permitido"],
  machines_on: ["on {name}", "在 {name} 上", "在 {name} 上", "en {name}", "em {name}"],
  start_at_login: ["Start the hub at login", "登录时启动中心", "登入時啟動中心", "Iniciar el hub al iniciar sesión", "Iniciar o hub ao entrar"],
  memory_all: ["Memory for all agents", "为所有智能体提供记忆", "為所有代理程式提供記憶", "Memoria para todos los agentes", "Memória para todos os agentes"],
  tools_all: ["App tools for all agents", "为所有智能体提供应用工具", "為所有代理程式提供應用程式工具", "Herramientas de apps para todos los agentes", "Ferramentas dos apps para todos os agentes"],
  agent_title: ["Coding agent", "编程智能体", "程式設計代理程式", "Agente de programación", "Agente de programação"],
  agent_choice: ["Agent", "智能体", "代理程式", "Agente", "Agente"],
  agent_installed: ["installed", "已安装", "已安裝", "instalado", "instalado"],
  agent_not_found: ["not found", "未找到", "找不到", "no encontrado", "não encontrado"],
  agent_answers_only: ["answers only", "仅回答", "僅回答", "solo respuestas", "só respostas"],
  agent_untested: ["untested", "未测试", "未測試", "sin probar", "não testado"],
  agent_path: ["Path", "路径", "路徑", "Ruta", "Caminho"],
  agent_model: ["Model", "模型", "模型", "Modelo", "Modelo"],
  agent_model_default: ["default: {model}", "默认：{model}", "預設：{model}", "predeterminado: {model}", "padrão: {model}"],
  agent_plan: ["Needs a {plan} subscription", "需要 {plan} 订阅", "需要 {plan} 訂閱", "Necesita una suscripción {plan}", "Precisa de uma assinatura {plan}"],
  agent_needs_sign_in: ["Not signed in yet", "尚未登录", "尚未登入", "Aún sin iniciar sesión", "Ainda sem login"],
  agent_outdated: ["Version {version} is too old: {min} or newer is needed", "版本 {version} 太旧：需要 {min} 或更新", "版本 {version} 太舊：需要 {min} 或更新", "La versión {version} es antigua: se necesita {min} o posterior", "A versão {version} é antiga: é preciso {min} ou mais nova"],
  phone_connection: ["Phone connection", "手机连接", "手機連線", "Conexión del teléfono", "Conexão do telefone"],
  plugins_git: ["Plugins git address", "插件 git 地址", "外掛 git 位址", "Dirección git de los plugins", "Endereço git dos plugins"],
  local_dir: ["Local apps folder", "本地应用文件夹", "本機應用程式資料夾", "Carpeta de apps locales", "Pasta dos apps locais"],
  corvane_title: ["The phone web app", "手机网页应用", "手機網頁應用程式", "La app web del teléfono", "O app web do telefone"],
  corvane_hint: ["Open this address on your phone, or scan the code:", "在手机上打开此地址，或扫描二维码：", "在手機上開啟此位址，或掃描條碼：", "Abre esta dirección en tu teléfono o escanea el código:", "Abra este endereço no telefone ou leia o código:"],
  machines_ask_again: ["Ask again", "再次询问", "再次詢問", "Preguntar de nuevo", "Perguntar de novo"],
  machines_checks: ["Checks Tessary set up", "Tessary 设置的检查", "Tessary 設定的檢查", "Comprobaciones que preparó Tessary", "Verificações que o Tessary criou"],
  machines_checks_hint: [
    "Remove one from the Alerts app on your phone, or ask the builder.",
    "可以在手机的提醒应用中删除，或让构建器来删。",
    "可以在手機的提醒應用程式中刪除，或請建置器來刪。",
    "Quita una desde la app Alertas de tu teléfono o pídeselo al constructor.",
    "Remova uma pelo app Alertas do telefone ou peça ao construtor.",
  ],
};

const INDEX = { en: 0, zh: 1, "zh-Hant": 2, es: 3, pt: 4 };

// The saved choice when it is one of the five, else the browser's first
// language.
export function computerLang(saved, browser) {
  if (String(saved || "").toLowerCase() === "zh-hant") return "zh-Hant";
  if (COMPUTER_LANGS.includes(saved)) return saved;
  const b = String(browser || "").toLowerCase();
  if (b.startsWith("zh")) return /tw|hk|mo|hant/.test(b) ? "zh-Hant" : "zh";
  if (b.startsWith("es")) return "es";
  if (b.startsWith("pt")) return "pt";
  return "en";
}

export function cword(key, vars = {}, language = "en") {
  const row = W[key];
  let text = row ? row[INDEX[language] ?? 0] || row[0] : key;
  for (const [k, v] of Object.entries(vars)) text = text.split("{" + k + "}").join(String(v));
  return text;
}

export function cwordKeys() {
  return Object.keys(W);
}
